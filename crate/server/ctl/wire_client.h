// A blocking client of the crate protocol over one TCP connection, every wait
// bounded by a time-out: what the control command and the server's tests use
// to talk to a server. Built on the libraries' own socket and frame reader, so
// a frame is read and checked the way the libraries read it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nkm/client/exchange.h"
#include "nkm/wire/messages.h"

namespace nkm::ctl {

struct ReceivedFrame {
  wire::FrameHeader header;
  std::vector<uint8_t> payload;
};

class WireClient {
 public:
  // A send that the peer does not take within this long fails: the peer has
  // stopped reading.
  static constexpr std::chrono::milliseconds kSendTimeout{5000};

  WireClient();
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  // IPv4 dotted address. False with `error` set when it cannot connect.
  bool Connect(const std::string& address, uint16_t port, int timeout_ms, std::string& error);
  // Connects and says Hello in that role, both within the time-out; false
  // with `error` set when either fails or the server speaks another version.
  bool ConnectAs(wire::ClientRole role, const std::string& address, uint16_t port, int timeout_ms,
                 std::string& error);
  void Close();

  // All the bytes, within kSendTimeout; false when they did not all go.
  bool SendBytes(std::span<const uint8_t> bytes);

  using ReadStatus = client::ReadStatus;
  // The next whole frame, whatever it is. A frame cut off by the time-out is
  // kept and finished by the next read.
  ReadStatus ReadFrame(ReceivedFrame& frame, int timeout_ms);

  // Sends a request and waits for the frame with its id, both within the
  // time-out; pushes that arrive in the meantime are kept in pushes(). False
  // on time-out or a lost connection.
  template <class Message>
  bool Request(wire::MessageType type, const Message& message, ReceivedFrame& reply,
               int timeout_ms) {
    const client::Deadline deadline = DeadlineAfterMs(timeout_ms);
    const uint32_t id = next_id_++;
    return Send(wire::MakeFrame(type, id, message), deadline) &&
           AwaitReplyUntil(id, reply, deadline);
  }
  bool AwaitReply(uint32_t id, ReceivedFrame& reply, int timeout_ms) {
    return AwaitReplyUntil(id, reply, DeadlineAfterMs(timeout_ms));
  }

  // Pushes (request id 0) set aside by Request.
  std::deque<ReceivedFrame>& pushes() { return pushes_; }

  // True when the peer closes the connection within the time-out (frames that
  // still arrive are discarded).
  bool WaitForClose(int timeout_ms);

 private:
  // The socket with the exchange that greets the server; its reader reads
  // every frame after the Hello too, so no byte it holds is lost.
  struct Link;

  static client::Deadline DeadlineAfterMs(int timeout_ms) {
    return client::DeadlineAfter(std::chrono::milliseconds(timeout_ms));
  }
  bool Send(std::span<const uint8_t> bytes, client::Deadline deadline);
  bool AwaitReplyUntil(uint32_t id, ReceivedFrame& reply, client::Deadline deadline);
  ReadStatus ReadFrameUntil(ReceivedFrame& frame, client::Deadline deadline);

  std::unique_ptr<Link> link_;
  uint32_t next_id_ = 1;
  // A frame whose payload is still coming: its header and the bytes so far.
  std::optional<wire::FrameHeader> partial_header_;
  std::vector<uint8_t> partial_payload_;
  std::size_t partial_filled_ = 0;
  std::deque<ReceivedFrame> pushes_;
};

// The signed status at the front of a reply payload; none when the payload is
// too short to hold one.
std::optional<int32_t> ReplyStatus(const ReceivedFrame& reply);

}  // namespace nkm::ctl
