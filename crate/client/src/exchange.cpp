#include "nkm/client/exchange.h"

#include "nkm/client/reply.h"
#include "nkmapi.h"

namespace nkm::client {

void Exchange::Break(int32_t code) {
  // The first code stays: after a send that timed out, later calls answer NKM_ERR_CONNECTION_LOST.
  if (failure_ == 0) failure_ = code;
  socket_.Shutdown();
}

int32_t Exchange::Greet(const ServerTarget& target, uint16_t port, wire::ClientRole role,
                        Deadline deadline) {
  const int32_t connected = socket_.Connect(target, port, deadline);
  if (connected != NKM_OK) return connected;
  wire::HelloRequest hello;
  hello.role = role;
  std::vector<uint8_t> payload;
  const int32_t called = Call(wire::MessageType::kHello, hello, payload, deadline);
  if (called != NKM_OK) return called;
  wire::HelloReply reply;
  const int32_t status = DecodeReply(payload, reply);
  if (status == NKM_OK && reply.version != wire::kProtocolVersion) {
    Break(NKM_ERR_PROTOCOL);
    return NKM_ERR_PROTOCOL;
  }
  if (status == NKM_ERR_PROTOCOL) Break(NKM_ERR_PROTOCOL);
  return status;
}

int32_t Exchange::CallEncoded(wire::MessageType type, const std::vector<uint8_t>& frame,
                              std::vector<uint8_t>& reply, Deadline deadline) {
  if (failure_ != 0) return failure_;
  // Call encoded the frame with this value of next_id_, so it may advance only now.
  const uint32_t id = next_id_++;
  const IoStatus sent = socket_.SendAll(frame, deadline);
  if (sent == IoStatus::kTimeout) {
    // Part of the request may be out: the server would read the next one askew.
    Break(NKM_ERR_CONNECTION_LOST);
    return NKM_ERR_TIMEOUT;
  }
  if (sent != IoStatus::kOk) {
    Break(NKM_ERR_CONNECTION_LOST);
    return NKM_ERR_CONNECTION_LOST;
  }
  for (;;) {
    wire::FrameHeader header;
    ReadStatus status = reader_.ReadHeader(header, deadline);
    if (status == ReadStatus::kOk) {
      status = reader_.ReadPayload(header.payload_length, reply, deadline);
      // A payload cut off by the deadline leaves the rest of it unread: the
      // next read would start inside a frame.
      if (status == ReadStatus::kTimeout) {
        Break(NKM_ERR_CONNECTION_LOST);
        return NKM_ERR_TIMEOUT;
      }
    }
    switch (status) {
      case ReadStatus::kOk:
        break;
      case ReadStatus::kTimeout:
        // Only a header can be outstanding here, and its partial bytes stay staged, so the
        // connection remains usable and a later call drops the late reply.
        return NKM_ERR_TIMEOUT;
      case ReadStatus::kClosed:
        Break(NKM_ERR_CONNECTION_LOST);
        return NKM_ERR_CONNECTION_LOST;
      case ReadStatus::kBadFrame:
        Break(NKM_ERR_PROTOCOL);
        return NKM_ERR_PROTOCOL;
    }
    // While id 5 is awaited, a reply to 3 is skipped, its payload already read; id 0 or 6 breaks
    // the connection.
    const bool late = header.request_id != 0 && header.request_id < id;
    if (late && wire::IsReply(header.type)) continue;
    if (header.request_id != id || header.type != wire::ReplyTo(type)) {
      Break(NKM_ERR_PROTOCOL);
      return NKM_ERR_PROTOCOL;
    }
    return NKM_OK;
  }
}

}  // namespace nkm::client
