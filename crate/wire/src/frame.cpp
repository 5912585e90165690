/*
 * Turns a frame header into twelve little-endian bytes and back: magic at 0, version at 2, type at
 * 3, request id at 4, payload length at 8. Encoding writes the fields unchecked; decoding judges
 * them and reports the first check that fails, for which a fixed text can be had.
 */
#include "nkm/wire/frame.h"

#include "nkm/wire/le.h"

namespace nkm::wire {

void EncodeHeader(const FrameHeader& header, std::span<uint8_t, kHeaderSize> out) {
  StoreLe16(&out[0], kMagic);
  out[2] = header.version;
  out[3] = static_cast<uint8_t>(header.type);
  StoreLe32(&out[4], header.request_id);
  StoreLe32(&out[8], header.payload_length);
}

HeaderStatus DecodeHeader(std::span<const uint8_t> bytes, FrameHeader& out) {
  if (bytes.size() < kHeaderSize) return HeaderStatus::kTruncated;
  if (LoadLe16(&bytes[0]) != kMagic) return HeaderStatus::kBadMagic;
  // Filled as a local so that the caller's out stays untouched unless the checks pass. The type
  // byte is cast unchecked, so it may match no MessageType.
  FrameHeader header;
  header.version = bytes[2];
  header.type = static_cast<MessageType>(bytes[3]);
  header.request_id = LoadLe32(&bytes[4]);
  header.payload_length = LoadLe32(&bytes[8]);
  if (header.version != kProtocolVersion) return HeaderStatus::kBadVersion;
  if (header.payload_length > kMaxPayload) return HeaderStatus::kOversized;
  out = header;
  return HeaderStatus::kOk;
}

const char* HeaderStatusText(HeaderStatus status) {
  switch (status) {
    case HeaderStatus::kOk:
      return "ok";
    case HeaderStatus::kTruncated:
      return "truncated frame header";
    case HeaderStatus::kBadMagic:
      return "not a frame of the crate protocol";
    case HeaderStatus::kBadVersion:
      return "unsupported protocol version";
    case HeaderStatus::kOversized:
      return "frame larger than the maximum payload";
  }
  return "unknown header status";
}

}  // namespace nkm::wire
