// The wire codec on arbitrary bytes: a frame header, then its payload through
// the decoder of every message the header's type can carry. Whatever a decoder
// accepts must encode back to the very same bytes, so the two sides of the
// protocol can never read one payload two ways.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "nkm/wire/frame.h"
#include "nkm/wire/messages.h"

namespace {

using namespace nkm::wire;

template <class Message>
void DecodeAndReencode(std::span<const uint8_t> payload) {
  Message message;
  if (!DecodeWholePayload(payload, message)) return;
  const std::vector<uint8_t> encoded = EncodedPayload(message);
  if (encoded.size() != payload.size() ||
      !std::equal(encoded.begin(), encoded.end(), payload.begin())) {
    std::abort();
  }
}

void DecodeStreamBlockPayload(std::span<const uint8_t> payload) {
  StreamBlockView view;
  if (!DecodeStreamBlock(payload, view)) return;
  if (!IsValidStreamBlock(static_cast<uint32_t>(payload.size()), view.count)) std::abort();
  const uint8_t* end = payload.data() + payload.size();
  if (view.data + 4u * view.count > end || view.marks + 4u * view.count != end) std::abort();
}

constexpr uint8_t Code(MessageType type) {
  return static_cast<uint8_t>(type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  FrameHeader header;
  if (DecodeHeader(bytes, header) != HeaderStatus::kOk) return 0;
  if (header.payload_length > kMaxPayload) std::abort();

  // The payload is whatever follows the header, so every decoder also meets
  // lengths the header does not announce.
  const std::span<const uint8_t> payload = bytes.subspan(kHeaderSize);
  std::array<uint8_t, kHeaderSize> reencoded{};
  EncodeHeader(header, reencoded);
  if (!std::equal(reencoded.begin(), reencoded.end(), bytes.begin())) std::abort();

  switch (static_cast<uint8_t>(header.type)) {
    case Code(MessageType::kHello):
      DecodeAndReencode<HelloRequest>(payload);
      break;
    case Code(ReplyTo(MessageType::kHello)):
      DecodeAndReencode<HelloReply>(payload);
      break;
    case Code(ReplyTo(MessageType::kListCrates)):
      DecodeAndReencode<ListCratesReply>(payload);
      break;
    case Code(MessageType::kOpenCrate):
      DecodeAndReencode<OpenCrateRequest>(payload);
      break;
    case Code(ReplyTo(MessageType::kGetCrateModules)):
      DecodeAndReencode<CrateModulesReply>(payload);
      break;
    case Code(MessageType::kModuleOpen):
      DecodeAndReencode<ModuleOpenRequest>(payload);
      break;
    case Code(MessageType::kConfig):
      DecodeAndReencode<ConfigRequest>(payload);
      break;
    case Code(ReplyTo(MessageType::kConfig)):
      DecodeAndReencode<ConfigReply>(payload);
      break;
    case Code(ReplyTo(MessageType::kReadPort)):
      DecodeAndReencode<ReadPortReply>(payload);
      break;
    case Code(MessageType::kControl):
      DecodeAndReencode<ControlRequest>(payload);
      break;
    case Code(ReplyTo(MessageType::kControl)):
      DecodeAndReencode<ControlReply>(payload);
      break;
    case Code(MessageType::kMarks):
      DecodeAndReencode<MarksPush>(payload);
      break;
    case Code(MessageType::kStreamBlock):
      DecodeStreamBlockPayload(payload);
      break;
    default:
      DecodeAndReencode<EmptyRequest>(payload);
      DecodeAndReencode<StatusReply>(payload);
      break;
  }
  return 0;
}
