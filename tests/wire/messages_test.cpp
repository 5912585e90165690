#include "nkm/wire/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace nkm::wire {
namespace {

Serial MakeSerial(const char* text) {
  Serial serial{};
  std::memcpy(serial.data(), text, std::min(std::strlen(text), serial.size()));
  return serial;
}

TEST(Messages, RoundTrip) {
  ListCratesReply crates;
  crates.serials = {MakeSerial("NKM-0001"), MakeSerial("ABCDEFGHIJKLMNOP")};
  ListCratesReply crates_back;
  ASSERT_TRUE(DecodeWholePayload(EncodedPayload(crates), crates_back));
  EXPECT_EQ(crates_back.serials, crates.serials);

  ConfigRequest config{1234.5, 2, 1};
  ConfigRequest config_back;
  ASSERT_TRUE(DecodeWholePayload(EncodedPayload(config), config_back));
  EXPECT_EQ(config_back.stream_rate, 1234.5);
  EXPECT_EQ(config_back.second_mark_mode, 2);
  EXPECT_EQ(config_back.start_mark_mode, 1);

  ModuleOpenRequest open{MakeSerial("NKM-0002"), 16};
  ModuleOpenRequest open_back;
  ASSERT_TRUE(DecodeWholePayload(EncodedPayload(open), open_back));
  EXPECT_EQ(open_back.slot, 16);
  EXPECT_EQ(open_back.serial, open.serial);

  CrateModulesReply modules;
  modules.codes[0] = 0x0707;
  modules.codes[15] = 0xFFFF;
  CrateModulesReply modules_back;
  ASSERT_TRUE(DecodeWholePayload(EncodedPayload(modules), modules_back));
  EXPECT_EQ(modules_back.codes, modules.codes);

  ControlReply control{-12, R"({"ok":false})"};
  ControlReply control_back;
  ASSERT_TRUE(DecodeWholePayload(EncodedPayload(control), control_back));
  EXPECT_EQ(control_back.status, -12);
  EXPECT_EQ(control_back.json, control.json);
}

TEST(Messages, RejectsShortAndTrailingPayloads) {
  auto port = EncodedPayload(ReadPortReply{0, 0x12345678});
  ReadPortReply out;
  EXPECT_TRUE(DecodeWholePayload(port, out));
  port.push_back(0);
  EXPECT_FALSE(DecodeWholePayload(port, out));
  port.resize(5);
  EXPECT_FALSE(DecodeWholePayload(port, out));
  EXPECT_FALSE(DecodeWholePayload(std::span<const uint8_t>(), out));
}

TEST(Messages, RejectsFieldsOutOfRange) {
  ModuleOpenRequest open;
  for (uint8_t slot : {0, 17, 255}) {
    open.slot = slot;
    ModuleOpenRequest out;
    EXPECT_FALSE(DecodeWholePayload(EncodedPayload(open), out)) << int{slot};
  }

  StatusReply positive{1};
  StatusReply status_out;
  EXPECT_FALSE(DecodeWholePayload(EncodedPayload(positive), status_out));

  HelloRequest hello;
  hello.role = static_cast<ClientRole>(3);
  HelloRequest hello_out;
  EXPECT_FALSE(DecodeWholePayload(EncodedPayload(hello), hello_out));
  hello.role = ClientRole::kControl;
  hello.min_version = 2;
  hello.max_version = 1;
  EXPECT_FALSE(DecodeWholePayload(EncodedPayload(hello), hello_out));
}

TEST(Messages, CountsAreCheckedBeforeAllocating) {
  // A crate count far beyond the bytes present must fail, not allocate.
  std::vector<uint8_t> bytes;
  PayloadWriter writer(bytes);
  writer.I32(0);
  writer.U16(200);
  ListCratesReply out;
  EXPECT_FALSE(DecodeWholePayload(bytes, out));

  bytes.clear();
  writer.I32(0);
  writer.U16(static_cast<uint16_t>(kMaxListedCrates + 1));
  bytes.resize(bytes.size() + (kMaxListedCrates + 1) * kSerialLength);
  EXPECT_FALSE(DecodeWholePayload(bytes, out));

  std::vector<uint8_t> text;
  PayloadWriter text_writer(text);
  text_writer.U32(0xFFFFFFF0);
  ControlRequest control;
  EXPECT_FALSE(DecodeWholePayload(text, control));
}

TEST(StreamBlock, EncodesPlanarHalvesAndValidatesTheCount) {
  const std::vector<uint32_t> data{1, 2, 3};
  const std::vector<uint32_t> marks{10, 20, 30};
  std::vector<uint8_t> frame;
  EncodeStreamBlock(data, marks, frame);
  FrameHeader header;
  ASSERT_EQ(DecodeHeader(frame, header), HeaderStatus::kOk);
  EXPECT_EQ(header.type, MessageType::kStreamBlock);
  ASSERT_EQ(frame.size(), kHeaderSize + header.payload_length);

  const std::span<const uint8_t> payload(frame.data() + kHeaderSize, header.payload_length);
  StreamBlockView view;
  ASSERT_TRUE(DecodeStreamBlock(payload, view));
  ASSERT_EQ(view.count, 3u);
  uint32_t words[3];
  std::memcpy(words, view.marks, sizeof words);
  EXPECT_EQ(words[2], 30u);

  EXPECT_FALSE(DecodeStreamBlock(payload.first(payload.size() - 1), view));
  EXPECT_FALSE(IsValidStreamBlock(StreamBlockPayloadLength(0), 0));
  EXPECT_FALSE(IsValidStreamBlock(StreamBlockPayloadLength(kMaxStreamBlockWords + 1),
                                  kMaxStreamBlockWords + 1));
  EXPECT_TRUE(
      IsValidStreamBlock(StreamBlockPayloadLength(kMaxStreamBlockWords), kMaxStreamBlockWords));
  // A count whose byte length wraps around 32 bits must not pass.
  EXPECT_FALSE(IsValidStreamBlock(StreamBlockPayloadLength(0x20000001u), 0x20000001u));
}

TEST(Messages, FloatsTravelBitExact) {
  for (double rate : {1.0, 20000000.0, 1e-300, std::nan("")}) {
    ConfigReply reply{0, rate};
    ConfigReply out;
    ASSERT_TRUE(DecodeWholePayload(EncodedPayload(reply), out));
    EXPECT_EQ(std::memcmp(&out.stream_rate, &rate, sizeof rate), 0);
  }
}

}  // namespace
}  // namespace nkm::wire
