/*
 * Pins the byte layout of the wire messages from both directions: a message is encoded and
 * compared with hand-written hex, then the same hex is decoded and compared field by field. Bytes
 * and Hex convert between text and bytes, and the Fields overloads turn a message into a tuple, so
 * that the one template ExpectLaidOut can serve many message types. The later tests hand the
 * decoders cut, padded and out-of-range payloads that must be refused. Stream blocks go through
 * their own encode and decode functions, and the last test checks which role a request belongs to.
 */
#include "nkm/wire/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace nkm::wire {
namespace {

Serial MakeSerial(const char* text) {
  Serial serial{};
  // The serial starts zeroed and at most its own size is copied, so a short text is padded with
  // zero bytes and a full-length one has no terminator: "NKM-0002" gives 8 characters and 8 zeros.
  std::memcpy(serial.data(), text, std::min(std::strlen(text), serial.size()));
  return serial;
}

// The bytes a hexadecimal text stands for; blanks only group them.
std::vector<uint8_t> Bytes(std::string_view hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  // Two digits make one byte, so "0100 02" gives 01 00 02. A digit left over at the end is
  // dropped.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::string Hex(std::span<const uint8_t> bytes) {
  std::string text;
  for (uint8_t b : bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // High half first, so 0xA5 gives "A5". The text has no blanks and only capitals, which is why
    // expected hex is passed through Bytes and Hex before it is compared.
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Each message's fields as one value that compares and prints.
auto Fields(const HelloRequest& m) {
  return std::tuple(m.min_version, m.max_version, static_cast<int>(m.role));
}
auto Fields(const HelloReply& m) {
  return std::tuple(m.status, m.version, m.max_payload);
}
auto Fields(const EmptyRequest&) {
  // Two empty tuples are equal, so for a message without fields the test rests on the encoded
  // bytes and on the decoder accepting them.
  return std::tuple();
}
auto Fields(const StatusReply& m) {
  return std::tuple(m.status);
}
auto Fields(const ListCratesReply& m) {
  return std::tuple(m.status, m.serials);
}
auto Fields(const OpenCrateRequest& m) {
  return std::tuple(m.serial);
}
auto Fields(const CrateModulesReply& m) {
  return std::tuple(m.status, m.codes);
}
auto Fields(const ModuleOpenRequest& m) {
  // Widened to int because a byte-sized slot would print as a character in a failure message.
  return std::tuple(m.serial, int{m.slot});
}
auto Fields(const ConfigRequest& m) {
  return std::tuple(m.stream_rate, m.second_mark_mode, m.start_mark_mode);
}
auto Fields(const ConfigReply& m) {
  return std::tuple(m.status, m.stream_rate);
}
auto Fields(const ReadPortReply& m) {
  return std::tuple(m.status, m.value);
}
auto Fields(const ControlRequest& m) {
  return std::tuple(m.json);
}
auto Fields(const ControlReply& m) {
  return std::tuple(m.status, m.json);
}
auto Fields(const MarksPush& m) {
  return std::tuple(m.time_marks);
}

// The payload's bytes are written out by hand from the field tables of the
// protocol document, so an encoder and a decoder that share a layout fault do
// not pass together: the encoder must give these bytes, and the decoder must
// read the fields back from them.
template <class Message>
void ExpectLaidOut(const char* name, const Message& message, std::string_view hex) {
  // The checks below sit in a shared template, so a failure's own position does not tell which
  // message it was; the trace adds the name.
  SCOPED_TRACE(name);
  const std::vector<uint8_t> bytes = Bytes(hex);
  EXPECT_EQ(Hex(EncodedPayload(message)), Hex(bytes));
  Message decoded;
  // A failed ASSERT leaves only this helper, so the fields of a failed decode are not compared and
  // the caller goes on with its next message.
  ASSERT_TRUE(DecodeWholePayload(bytes, decoded));
  EXPECT_EQ(Fields(decoded), Fields(message));
}

TEST(MessageBytes, RequestsAreLaidOutAsDocumented) {
  // The versions take two bytes each, low byte first, and the role takes one.
  ExpectLaidOut("Hello", HelloRequest{1, 2, ClientRole::kControl}, "0100 0200 02");
  ExpectLaidOut("Hello of a module client", HelloRequest{1, 1, ClientRole::kModuleClient},
                "0100 0100 01");
  ExpectLaidOut("a request with no fields", EmptyRequest{}, "");
  ExpectLaidOut("OpenCrate", OpenCrateRequest{MakeSerial("NKM-0002")},
                "4E4B4D2D30303032 0000000000000000");
  // This serial fills all 16 bytes, so the slot follows with no padding between them: slot 16 is
  // the byte 10.
  ExpectLaidOut("ModuleOpen", ModuleOpenRequest{MakeSerial("NKM-LONG-SERIAL1"), 16},
                "4E4B4D2D4C4F4E47 2D53455249414C31 10");
  // The rate is an eight-byte double, low byte first: 1234.5 is 0x40934A0000000000.
  ExpectLaidOut("Config", ConfigRequest{1234.5, 2, 1}, "00000000004A9340 02000000 01000000");
  // Text is preceded by its length in four bytes; this JSON has 18 characters, hence 12 in hex.
  ExpectLaidOut("Control", ControlRequest{R"({"command":"hold"})"},
                "12000000 7B22636F6D6D616E64223A22686F6C64227D");
}

TEST(MessageBytes, RepliesAreLaidOutAsDocumented) {
  ExpectLaidOut("Hello", HelloReply{0, 1, 1048576}, "00000000 0100 00001000");
  // Statuses are signed 32-bit numbers in two's complement: -10 is 0xFFFFFFF6, sent low byte
  // first.
  ExpectLaidOut("a bare status", StatusReply{-10}, "F6FFFFFF");
  // The count of serials takes two bytes after the status, and each serial then takes its full 16
  // bytes.
  ExpectLaidOut("ListCrates",
                ListCratesReply{0, {MakeSerial("NKM-0001"), MakeSerial("ABCDEFGHIJKLMNOP")}},
                "00000000 0200 4E4B4D2D30303031 0000000000000000 "
                "4142434445464748 494A4B4C4D4E4F50");
  ExpectLaidOut("ListCrates with none", ListCratesReply{0, {}}, "00000000 0000");
  CrateModulesReply modules;
  // Index 0 is slot 1, so these three codes belong to slots 1, 3 and 16. The reply carries all
  // sixteen codes without a count, and the slots not set here go out as zero.
  modules.codes[0] = 0x0101;
  modules.codes[2] = 0x0707;
  modules.codes[15] = 0x1234;
  ExpectLaidOut("GetCrateModules, slot 1 first", modules,
                "00000000 0101 0000 0707 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 "
                "0000 3412");
  ExpectLaidOut("Config", ConfigReply{0, 20000000.0}, "00000000 00000000D0127341");
  ExpectLaidOut("ReadPort", ReadPortReply{0, 0x12345678}, "00000000 78563412");
  ExpectLaidOut("Control", ControlReply{-12, R"({"ok":false})"},
                "F4FFFFFF 0C000000 7B226F6B223A66616C73657D");
}

TEST(MessageBytes, MarksPushHasStartMarksInTheUpperHalf) {
  // 0x0003 in the upper half is 3 and 0x0102 in the lower half is 258. With the low byte first,
  // the second marks come first on the wire.
  ExpectLaidOut("Marks: 3 start marks, 258 second marks", MarksPush{0x00030102}, "02010300");
}

TEST(MessageBytes, WholeFramesAreHeaderThenPayload) {
  const struct {
    const char* name;
    std::vector<uint8_t> frame;
    std::string_view hex;
  } cases[] = {
      {"ListCrates request", MakeFrame(MessageType::kListCrates, 7, EmptyRequest{}),
       "4E4B 01 02 07000000 00000000"},
      {"ReadPort reply",
       MakeFrame(ReplyTo(MessageType::kReadPort), 0x01020304, ReadPortReply{0, 0xA5A55A5A}),
       "4E4B 01 96 04030201 08000000 00000000 5A5AA5A5"},
  };
  // The last two header fields are the request id and the payload length, four bytes each. A
  // request with no fields still carries a length, which is zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.frame), Hex(Bytes(c.hex)));
  }
  FrameHeader header;
  ASSERT_EQ(DecodeHeader(Bytes(cases[1].hex), header), HeaderStatus::kOk);
  EXPECT_EQ(header.type, ReplyTo(MessageType::kReadPort));
  EXPECT_EQ(header.request_id, 0x01020304u);
  EXPECT_EQ(header.payload_length, 8u);
}

TEST(MessageBytes, StreamBlockIsCountPositionThenDataWordsThenMarkWords) {
  // The length 1C is 28: 4 bytes of count, 8 of position, then two data words and two mark words
  // of 4 bytes each. The position 0x123456789 needs more than 32 bits, so a cut to its lower half
  // would show.
  const std::string_view hex =
      "4E4B 01 40 00000000 1C000000 02000000 89674523 01000000 "
      "01000000 5A5AA5A5 10000000 20000000";
  const std::vector<uint32_t> data{1, 0xA5A55A5A};
  const std::vector<uint32_t> marks{0x10, 0x20};
  std::vector<uint8_t> frame;
  EncodeStreamBlock(0x123456789, data, marks, frame);
  EXPECT_EQ(Hex(frame), Hex(Bytes(hex)));

  // The view points into these bytes instead of holding a copy, so they need a named vector that
  // outlives it.
  const std::vector<uint8_t> bytes = Bytes(hex);
  StreamBlockView view;
  ASSERT_TRUE(DecodeStreamBlock(std::span(bytes).subspan(kHeaderSize), view));
  ASSERT_EQ(view.count, 2u);
  EXPECT_EQ(view.first_word, 0x123456789u);
  // The data start after 4 bytes of count and 8 of position, and the marks follow two words later:
  // 12 + 2 * 4 = 20.
  EXPECT_EQ(view.data, bytes.data() + kHeaderSize + 12);
  EXPECT_EQ(view.marks, bytes.data() + kHeaderSize + 20);
}

TEST(MessageBytes, StreamBlockPositionIsBoundedAt2To62) {
  // One word at position 2^62, then one past it.
  std::vector<uint8_t> last = Bytes("01000000 00000000 00000040 01000000 02000000");
  StreamBlockView view;
  ASSERT_TRUE(DecodeStreamBlock(last, view));
  EXPECT_EQ(view.first_word, kMaxStreamPosition);
  // Byte 4 is the lowest byte of the position, just after the count, so this makes it 2^62 + 1.
  last[4] = 0x01;
  EXPECT_FALSE(DecodeStreamBlock(last, view));
  // C0 in the top byte sets bits 62 and 63. Read as a signed number the position would be negative
  // and could slip under an upper bound.
  EXPECT_FALSE(DecodeStreamBlock(Bytes("01000000 00000000 000000C0 01000000 02000000"), view));
}

TEST(Messages, RejectsShortAndTrailingPayloads) {
  auto port = EncodedPayload(ReadPortReply{0, 0x12345678});
  ReadPortReply out;
  EXPECT_TRUE(DecodeWholePayload(port, out));
  port.push_back(0);
  EXPECT_FALSE(DecodeWholePayload(port, out));
  // The payload is 8 bytes long; five leave the status whole and cut the value after its first
  // byte.
  port.resize(5);
  EXPECT_FALSE(DecodeWholePayload(port, out));
  EXPECT_FALSE(DecodeWholePayload(std::span<const uint8_t>(), out));
}

TEST(Messages, RejectsFieldsOutOfRange) {
  ModuleOpenRequest open;
  // Slots run from 1 to 16: these are the values just outside both ends and the largest a byte can
  // hold.
  for (uint8_t slot : {0, 17, 255}) {
    open.slot = slot;
    ModuleOpenRequest out;
    EXPECT_FALSE(DecodeWholePayload(EncodedPayload(open), out)) << int{slot};
  }

  // A status is zero or negative, so 1 is the nearest value to refuse.
  StatusReply positive{1};
  StatusReply status_out;
  EXPECT_FALSE(DecodeWholePayload(EncodedPayload(positive), status_out));

  HelloRequest hello;
  hello.role = static_cast<ClientRole>(3);
  HelloRequest hello_out;
  EXPECT_FALSE(DecodeWholePayload(EncodedPayload(hello), hello_out));
  // The role is made valid again, so that only the reversed version range, 2 to 1, is left to
  // refuse.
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
  // Only these six bytes are present, while 200 serials would need 200 * kSerialLength more.
  writer.U16(200);
  ListCratesReply out;
  EXPECT_FALSE(DecodeWholePayload(bytes, out));

  bytes.clear();
  // The writer still appends to the same vector, so clearing that starts a new payload.
  writer.I32(0);
  writer.U16(static_cast<uint16_t>(kMaxListedCrates + 1));
  // All the bytes the count asks for are there this time, so only the limit on the count can
  // refuse it.
  bytes.resize(bytes.size() + (kMaxListedCrates + 1) * kSerialLength);
  EXPECT_FALSE(DecodeWholePayload(bytes, out));

  std::vector<uint8_t> text;
  PayloadWriter text_writer(text);
  // A text length 16 short of 2^32 with no text behind it; a 32-bit sum of offset and length could
  // wrap and seem to fit.
  text_writer.U32(0xFFFFFFF0);
  ControlRequest control;
  EXPECT_FALSE(DecodeWholePayload(text, control));
}

// A word costs 8 payload bytes, 4 of data and 4 of mark. That is how the last count here wraps:
// 0x20000001 * 8 is 0x100000008, which in 32 bits is 8, the size for a single word.
TEST(StreamBlock, EncodesPlanarHalvesAndValidatesTheCount) {
  const std::vector<uint32_t> data{1, 2, 3};
  const std::vector<uint32_t> marks{10, 20, 30};
  std::vector<uint8_t> frame;
  EncodeStreamBlock(7, data, marks, frame);
  FrameHeader header;
  ASSERT_EQ(DecodeHeader(frame, header), HeaderStatus::kOk);
  EXPECT_EQ(header.type, MessageType::kStreamBlock);
  ASSERT_EQ(frame.size(), kHeaderSize + header.payload_length);

  const std::span<const uint8_t> payload(frame.data() + kHeaderSize, header.payload_length);
  StreamBlockView view;
  ASSERT_TRUE(DecodeStreamBlock(payload, view));
  ASSERT_EQ(view.count, 3u);
  EXPECT_EQ(view.first_word, 7u);
  uint32_t words[3];
  // The view gives byte pointers with no promise of alignment, so the words are copied out rather
  // than read through a cast pointer.
  std::memcpy(words, view.marks, sizeof words);
  EXPECT_EQ(words[2], 30u);

  // One byte less no longer agrees with the count of 3, so the block is refused whole.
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
    // Compared as bytes because a NaN is not equal to itself. The value 1e-300 would become zero
    // if it passed through a float.
    EXPECT_EQ(std::memcmp(&out.stream_rate, &rate, sizeof rate), 0);
  }
}

// A connection may send only its own role's requests; Hello, pushes, replies
// and unknown numbers belong to no role, so the server refuses them after
// the handshake.
TEST(RoleOfRequest, EachRequestBelongsToOneRole) {
  EXPECT_EQ(RoleOfRequest(MessageType::kGetCrateModules), ClientRole::kCrateClient);
  EXPECT_EQ(RoleOfRequest(MessageType::kReadPort), ClientRole::kModuleClient);
  EXPECT_EQ(RoleOfRequest(MessageType::kStreamStop), ClientRole::kModuleClient);
  EXPECT_EQ(RoleOfRequest(MessageType::kControl), ClientRole::kControl);
  for (const MessageType none :
       {MessageType::kHello, MessageType::kStreamBlock, MessageType::kMarks,
        ReplyTo(MessageType::kReadPort), static_cast<MessageType>(0x19)}) {
    EXPECT_EQ(RoleOfRequest(none), std::nullopt) << static_cast<int>(none);
  }
}

}  // namespace
}  // namespace nkm::wire
