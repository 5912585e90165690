// A session's output for the server's fuzz targets: every frame the server
// sends must be a well-formed frame of the protocol, a reply must carry a
// status of 0 or below and a stream block must decode; anything else aborts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "nkm/wire/frame.h"
#include "nkm/wire/messages.h"
#include "sim/session.h"

namespace nkm::fuzz {

inline void CheckServerFrame(std::span<const uint8_t> frame) {
  wire::FrameHeader header;
  if (wire::DecodeHeader(frame, header) != wire::HeaderStatus::kOk) std::abort();
  if (frame.size() != wire::kHeaderSize + header.payload_length) std::abort();
  const std::span<const uint8_t> payload = frame.subspan(wire::kHeaderSize);
  const auto type = static_cast<uint8_t>(header.type);
  if (header.type == wire::MessageType::kStreamBlock) {
    wire::StreamBlockView view;
    if (header.request_id != 0 || !wire::DecodeStreamBlock(payload, view)) std::abort();
  } else if (header.type == wire::MessageType::kMarks) {
    wire::MarksPush marks;
    if (header.request_id != 0 || !wire::DecodeWholePayload(payload, marks)) std::abort();
  } else if ((type & static_cast<uint8_t>(wire::MessageType::kReplyBit)) != 0) {
    wire::PayloadReader reader(payload);
    int32_t status = 0;
    if (!reader.I32(status) || status > 0) std::abort();
  } else {
    std::abort();
  }
}

class CheckingOutput : public server::SessionOutput {
 public:
  void SendFrame(std::vector<uint8_t>&& frame) override { CheckServerFrame(frame); }
  void Close(bool) override { closed_ = true; }
  void StreamChanged() override {}
  bool HasRoomForBlock(std::size_t) override { return !closed_; }
  std::vector<uint8_t> TakeBlockBuffer() override { return std::move(block_); }
  // The block goes back as the next one's buffer, as the server's own
  // connection hands it back: one of the same size is filled, not cleared.
  void SendBlock(std::vector<uint8_t>&& frame) override {
    CheckServerFrame(frame);
    block_ = std::move(frame);
  }

  bool closed() const { return closed_; }

 private:
  bool closed_ = false;
  std::vector<uint8_t> block_;
};

}  // namespace nkm::fuzz
