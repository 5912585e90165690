/*
 * Splits the socket's byte stream into headers and payloads, with begin_ and end_ bounding the
 * staged bytes not yet consumed. Headers and skipped bytes pass through Stage and then Consume,
 * while ReadInto drains what is staged before it receives straight into the caller's memory, which
 * keeps the bytes in stream order.
 */
#include "nkm/client/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace nkm::client {

FrameReader::FrameReader(Socket& socket)
    : socket_(socket), staging_(std::make_unique<uint8_t[]>(kStagingSize)) {}

ReadStatus FrameReader::FromIo(IoStatus status) const {
  switch (status) {
    case IoStatus::kOk:
      return ReadStatus::kOk;
    case IoStatus::kTimeout:
      return ReadStatus::kTimeout;
    case IoStatus::kClosed:
    case IoStatus::kError:
      break;
  }
  return ReadStatus::kClosed;
}

ReadStatus FrameReader::Stage(std::size_t length, Deadline deadline) {
  if (end_ - begin_ >= length) return ReadStatus::kOk;
  // Moves the staged bytes to the front only when the request cannot fit behind begin_: at 16380
  // of 16384, just 4 bytes remain.
  if (kStagingSize - begin_ < length) {
    std::memmove(staging_.get(), staging_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < length) {
    const iovec free_part{staging_.get() + end_, kStagingSize - end_};
    std::size_t received = 0;
    const IoStatus status = socket_.ReceiveSome(std::span(&free_part, 1), deadline, received);
    // Bytes received before a time-out stay counted in end_, so the next call resumes with them.
    if (status != IoStatus::kOk) return FromIo(status);
    end_ += received;
  }
  return ReadStatus::kOk;
}

ReadStatus FrameReader::ReadHeader(wire::FrameHeader& header, Deadline deadline) {
  const ReadStatus status = Stage(wire::kHeaderSize, deadline);
  if (status != ReadStatus::kOk) return status;
  // A refused header is not consumed: reading again would meet the same bytes.
  if (wire::DecodeHeader(std::span(staged(), wire::kHeaderSize), header) !=
      wire::HeaderStatus::kOk) {
    return ReadStatus::kBadFrame;
  }
  Consume(wire::kHeaderSize);
  return ReadStatus::kOk;
}

ReadStatus FrameReader::ReadPayload(uint32_t length, std::vector<uint8_t>& payload,
                                    Deadline deadline) {
  payload.resize(length);
  iovec whole{payload.data(), payload.size()};
  return ReadInto(std::span(&whole, 1), deadline);
}

ReadStatus FrameReader::ReadInto(std::span<iovec> parts, Deadline deadline) {
  std::size_t first = 0;
  while (first < parts.size()) {
    iovec& part = parts[first];
    if (part.iov_len == 0) {
      ++first;
      continue;
    }
    if (end_ > begin_) {
      const std::size_t n = std::min(part.iov_len, end_ - begin_);
      std::memcpy(part.iov_base, staged(), n);
      Consume(n);
      part.iov_base = static_cast<uint8_t*>(part.iov_base) + n;
      part.iov_len -= n;
      continue;
    }
    std::size_t received = 0;
    const IoStatus status = socket_.ReceiveSome(parts.subspan(first), deadline, received);
    if (status != IoStatus::kOk) return FromIo(status);
    // One receive may span parts: 20 bytes into parts of 8 and 100 finish the first and leave 88
    // in the second. The caller's iovecs are changed on the way.
    while (received > 0) {
      iovec& filled = parts[first];
      const std::size_t n = std::min(filled.iov_len, received);
      filled.iov_base = static_cast<uint8_t*>(filled.iov_base) + n;
      filled.iov_len -= n;
      received -= n;
      if (filled.iov_len == 0) ++first;
    }
  }
  return ReadStatus::kOk;
}

ReadStatus FrameReader::Skip(std::size_t length, Deadline deadline) {
  while (length > 0) {
    // Stage holds one buffer at most, so 40000 bytes go as 16384, 16384 and 7232.
    const std::size_t chunk = std::min(length, kStagingSize);
    const ReadStatus status = Stage(chunk, deadline);
    if (status != ReadStatus::kOk) return status;
    Consume(chunk);
    length -= chunk;
  }
  return ReadStatus::kOk;
}

}  // namespace nkm::client
