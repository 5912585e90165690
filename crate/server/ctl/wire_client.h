// A blocking client of the crate protocol over one TCP connection, every wait
// bounded by a time-out: what the control command and the server's tests use
// to talk to a server.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "nkm/wire/messages.h"

namespace nkm::wire {

struct ReceivedFrame {
  FrameHeader header;
  std::vector<uint8_t> payload;
};

class WireClient {
 public:
  WireClient() = default;
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  // IPv4 dotted address. False with `error` set when it cannot connect.
  bool Connect(const std::string& address, uint16_t port, int timeout_ms, std::string& error);
  // Connects and says Hello in that role; false when either fails.
  bool ConnectAs(ClientRole role, const std::string& address, uint16_t port, int timeout_ms,
                 std::string& error);
  void Close();

  bool SendBytes(std::span<const uint8_t> bytes);

  enum class ReadStatus { kFrame, kTimeout, kClosed, kBadFrame };
  // The next whole frame, whatever it is.
  ReadStatus ReadFrame(ReceivedFrame& frame, int timeout_ms);

  // Sends a request and waits for the frame with its id; pushes that arrive in
  // the meantime are kept in pushes(). False on time-out or a lost connection.
  template <class Message>
  bool Request(MessageType type, const Message& message, ReceivedFrame& reply, int timeout_ms) {
    const uint32_t id = next_id_++;
    return SendBytes(MakeFrame(type, id, message)) && AwaitReply(id, reply, timeout_ms);
  }
  bool AwaitReply(uint32_t id, ReceivedFrame& reply, int timeout_ms);

  // Pushes (request id 0) set aside by Request.
  std::deque<ReceivedFrame>& pushes() { return pushes_; }

  // True when the peer closes the connection within the time-out (frames that
  // still arrive are discarded).
  bool WaitForClose(int timeout_ms);

 private:
  int fd_ = -1;
  uint32_t next_id_ = 1;
  std::vector<uint8_t> buffer_;
  std::size_t consumed_ = 0;  // bytes at the front of buffer_ already handed out
  std::deque<ReceivedFrame> pushes_;
};

// The signed status at the front of a reply payload, or status::kProtocol when
// it has none.
int32_t ReplyStatus(const ReceivedFrame& reply);

}  // namespace nkm::wire
