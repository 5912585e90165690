/*
 * Pins the 12-byte frame header byte by byte, then hands DecodeHeader altered headers and checks
 * the status each one gets. The refusal cases start from a header built by Encoded and change one
 * field, one byte or the length, so the status can be traced to that change.
 */
#include "nkm/wire/frame.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace nkm::wire {
namespace {

std::array<uint8_t, kHeaderSize> Encoded(const FrameHeader& header) {
  std::array<uint8_t, kHeaderSize> bytes{};
  EncodeHeader(header, bytes);
  return bytes;
}

TEST(FrameHeader, RoundTripsAndIsLittleEndian) {
  FrameHeader header;
  header.type = MessageType::kReadPort;
  // The four bytes differ, so a wrong order shows: 0x01020304 must put 0x04 at offset 4 and 0x01
  // at offset 7.
  header.request_id = 0x01020304;
  header.payload_length = 0x0A0B;
  const auto bytes = Encoded(header);
  EXPECT_EQ(bytes[0], 'N');
  EXPECT_EQ(bytes[1], 'K');
  EXPECT_EQ(bytes[2], kProtocolVersion);
  EXPECT_EQ(bytes[3], 0x16);
  EXPECT_EQ(bytes[4], 0x04);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(bytes[8], 0x0B);
  EXPECT_EQ(bytes[9], 0x0A);

  FrameHeader decoded;
  ASSERT_EQ(DecodeHeader(bytes, decoded), HeaderStatus::kOk);
  EXPECT_EQ(decoded.type, MessageType::kReadPort);
  EXPECT_EQ(decoded.request_id, header.request_id);
  EXPECT_EQ(decoded.payload_length, header.payload_length);
}

TEST(FrameHeader, RejectsWhatItCannotTrust) {
  FrameHeader header;
  header.payload_length = kMaxPayload;
  auto at_limit = Encoded(header);
  FrameHeader decoded;
  EXPECT_EQ(DecodeHeader(at_limit, decoded), HeaderStatus::kOk);

  // The limit is inclusive: kMaxPayload passed above and one more is refused. 0xFFFFFFFF tries the
  // top of the 32-bit field.
  header.payload_length = kMaxPayload + 1;
  EXPECT_EQ(DecodeHeader(Encoded(header), decoded), HeaderStatus::kOversized);
  header.payload_length = 0xFFFFFFFF;
  EXPECT_EQ(DecodeHeader(Encoded(header), decoded), HeaderStatus::kOversized);

  auto bad_magic = at_limit;
  bad_magic[0] = 'X';
  EXPECT_EQ(DecodeHeader(bad_magic, decoded), HeaderStatus::kBadMagic);

  auto bad_version = at_limit;
  bad_version[2] = kProtocolVersion + 1;
  EXPECT_EQ(DecodeHeader(bad_version, decoded), HeaderStatus::kBadVersion);

  // The bytes present are all valid here; only the missing last one makes the header unusable.
  EXPECT_EQ(DecodeHeader(std::span(at_limit).first(kHeaderSize - 1), decoded),
            HeaderStatus::kTruncated);
}

TEST(FrameHeader, FailedDecodeLeavesOutputAlone) {
  FrameHeader header;
  header.payload_length = kMaxPayload + 1;
  FrameHeader decoded;
  // A value the caller already holds must survive a refused header.
  decoded.request_id = 77;
  ASSERT_NE(DecodeHeader(Encoded(header), decoded), HeaderStatus::kOk);
  EXPECT_EQ(decoded.request_id, 77u);
}

// A reply's number is its request's with bit 7 set: 0x02 for kListCrates becomes 0x82.
TEST(MessageTypes, RepliesSetTheHighBit) {
  EXPECT_EQ(static_cast<uint8_t>(ReplyTo(MessageType::kListCrates)), 0x82);
  EXPECT_TRUE(IsReply(ReplyTo(MessageType::kControl)));
  EXPECT_FALSE(IsReply(MessageType::kControl));
  EXPECT_FALSE(IsReply(MessageType::kMarks));
}

}  // namespace
}  // namespace nkm::wire
