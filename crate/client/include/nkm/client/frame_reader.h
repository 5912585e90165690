// Reads frames of the crate protocol from a socket. Small frames come through a
// staging buffer, many per receive; the long halves of a stream block can be
// read straight into the caller's memory, so each byte is copied once.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "nkm/client/deadline.h"
#include "nkm/client/socket.h"
#include "nkm/wire/frame.h"

namespace nkm::client {

enum class ReadStatus {
  kOk,
  kClosed,    // the peer closed or the connection failed
  kTimeout,   // the deadline passed; a frame header may be partly staged
  kBadFrame,  // a header of another protocol, version or an oversized length
};

class FrameReader {
 public:
  explicit FrameReader(Socket& socket);

  // The next frame header.
  ReadStatus ReadHeader(wire::FrameHeader& header, Deadline deadline);

  // The whole payload of the frame whose header was just read.
  ReadStatus ReadPayload(uint32_t length, std::vector<uint8_t>& payload, Deadline deadline);

  // Fills the parts in order: from the staged bytes first, then straight from
  // the socket, never reading past the last part.
  ReadStatus ReadInto(std::span<iovec> parts, Deadline deadline);

  // Reads and drops `length` bytes.
  ReadStatus Skip(std::size_t length, Deadline deadline);

  // Moves at least `length` bytes into the staging buffer (at most its size).
  ReadStatus Stage(std::size_t length, Deadline deadline);
  const uint8_t* staged() const { return staging_.get() + begin_; }
  void Consume(std::size_t length) { begin_ += length; }

 private:
  static constexpr std::size_t kStagingSize = std::size_t{16} * 1024;

  ReadStatus FromIo(IoStatus status) const;

  Socket& socket_;
  std::unique_ptr<uint8_t[]> staging_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace nkm::client
