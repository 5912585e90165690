// Frames of the crate protocol: a fixed 12-byte little-endian header that
// carries the payload's length, then the payload. The length is checked against
// kMaxPayload before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "nkm/wire/request_list.h"

namespace nkm::wire {

inline constexpr uint16_t kMagic = 0x4B4E;  // "NK" on the wire
inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr uint32_t kMaxPayload = 1u << 20;

enum class MessageType : uint8_t {
// Requests, each answered by the reply of the same id.
#define NKM_WIRE_REQUEST_TYPE(type, name, role, payload, fault) k##name = (type),
  NKM_WIRE_REQUESTS(NKM_WIRE_REQUEST_TYPE)
#undef NKM_WIRE_REQUEST_TYPE
  // Pushes from the server, request id 0.
  kStreamBlock = 0x40,
  kMarks = 0x41,
  // A request's reply has the request's type with this bit set.
  kReplyBit = 0x80,
};

constexpr MessageType ReplyTo(MessageType request) {
  return static_cast<MessageType>(static_cast<uint8_t>(request) |
                                  static_cast<uint8_t>(MessageType::kReplyBit));
}

// A reply, never a request or a push.
constexpr bool IsReply(MessageType type) {
  return (static_cast<uint8_t>(type) & static_cast<uint8_t>(MessageType::kReplyBit)) != 0;
}

struct FrameHeader {
  uint8_t version = kProtocolVersion;
  MessageType type = MessageType::kHello;
  uint32_t request_id = 0;
  uint32_t payload_length = 0;
};

enum class HeaderStatus {
  kOk,
  kTruncated,   // fewer than kHeaderSize bytes
  kBadMagic,    // not a frame of this protocol: the peer is lost, close it
  kBadVersion,  // a frame of another protocol version
  kOversized,   // payload_length above kMaxPayload
};

void EncodeHeader(const FrameHeader& header, std::span<uint8_t, kHeaderSize> out);
HeaderStatus DecodeHeader(std::span<const uint8_t> bytes, FrameHeader& out);
const char* HeaderStatusText(HeaderStatus status);

}  // namespace nkm::wire
