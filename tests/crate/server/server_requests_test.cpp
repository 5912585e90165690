// The server's answers to crate and module requests, and what it does with
// frames it must not trust.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol_helpers.h"

namespace nkm::test {
namespace {

// The order of the calls matters: modules can be asked for only once a crate is open (-13 before
// that), and a failed open with an unknown serial (-9) does not keep the same connection from
// opening another crate.
TEST(ServerCrates, DemoLayoutListsItsCratesAndTheirModuleCodes) {
  CheckedServer server;
  EXPECT_NE(server.startup_line().find("(this host only)"), std::string::npos)
      << "the start-up line says it listens on loopback: " << server.startup_line();
  WireClient client;
  server.Connect(client, ClientRole::kCrateClient);

  ReceivedFrame reply;
  ASSERT_EQ(Call(client, MessageType::kListCrates, wire::EmptyRequest{}, &reply), 0);
  wire::ListCratesReply list;
  ASSERT_TRUE(wire::DecodeWholePayload(reply.payload, list));
  ASSERT_EQ(list.serials.size(), 3u);
  EXPECT_EQ(list.serials[0], SerialOf("NKM-0001"));
  EXPECT_EQ(list.serials[1], SerialOf("NKM-0002"));
  // A serial that fills all 16 characters, with no terminator.
  EXPECT_EQ(list.serials[2], SerialOf("NKM-LONG-SERIAL1"));

  EXPECT_EQ(Call(client, MessageType::kGetCrateModules), -13);
  EXPECT_EQ(Call(client, MessageType::kOpenCrate, wire::OpenCrateRequest{SerialOf("NKM-0009")}),
            -9);
  ASSERT_EQ(Call(client, MessageType::kOpenCrate, wire::OpenCrateRequest{SerialOf("NKM-0001")}), 0);
  ASSERT_EQ(Call(client, MessageType::kGetCrateModules, wire::EmptyRequest{}, &reply), 0);
  wire::CrateModulesReply modules;
  ASSERT_TRUE(wire::DecodeWholePayload(reply.payload, modules));
  // Slot n is at index n - 1: 0x0707 at index 2 is slot 3, which the module tests open, and the 0
  // at index 1 is the empty slot 2. The last code, 0x0202, is slot 16.
  const std::array<uint16_t, 16> expected = {0x0101, 0, 0x0707, 0x0707, 0, 0x0404, 0, 0x0707,
                                             0,      0, 0,      0,      0, 0,      0, 0x0202};
  EXPECT_EQ(modules.codes, expected);

  // Module requests are not a crate client's.
  EXPECT_EQ(Call(client, MessageType::kReadPort), -8);
}

// Walks one connection through the errors in turn. The failed opens leave it without a module, so
// the open of slot 3 can still succeed; only after that does a further open give -4, even for
// another slot.
TEST(ServerModules, OpenAnswersEachErrorAndBusyWhenHeld) {
  CheckedServer server;
  WireClient first;
  server.Connect(first, ClientRole::kModuleClient);

  EXPECT_EQ(Call(first, MessageType::kReadPort), -3) << "no module open yet";
  EXPECT_EQ(OpenModule(first, "NKM-0009", 3), -9);
  EXPECT_EQ(OpenModule(first, "NKM-0001", 2), -21) << "empty slot";
  EXPECT_EQ(OpenModule(first, "NKM-0001", 1), -21) << "another module type";
  ASSERT_EQ(OpenModule(first, "NKM-0001", 3), 0);
  EXPECT_EQ(OpenModule(first, "NKM-0001", 4), -4) << "this connection has a module open";
  // Crate requests are not a module client's.
  EXPECT_EQ(Call(first, MessageType::kListCrates), -8);

  WireClient second;
  server.Connect(second, ClientRole::kModuleClient);
  // -10 reports that someone else holds the module, but it is no refusal, so callers must not
  // treat every non-zero status as a failed open.
  ASSERT_EQ(OpenModule(second, "NKM-0001", 3), -10);
  // Opened all the same: both connections work the module.
  const uint32_t a = ReadPort(first);
  // Must come right after the first client's read: slot 3 counts up by one for each read, whoever
  // makes it, so any read in between would break a + 1.
  const uint32_t b = ReadPort(second);
  EXPECT_EQ(b, a + 1) << "the port position is the module's";

  // Both holders have to close. With only the first gone the second would still hold the module,
  // and the third client's open would give -10 instead of 0.
  ASSERT_EQ(Call(first, MessageType::kModuleClose), 0);
  EXPECT_EQ(Call(first, MessageType::kReadPort), -3);
  ASSERT_EQ(Call(second, MessageType::kModuleClose), 0);
  WireClient third;
  server.Connect(third, ClientRole::kModuleClient);
  EXPECT_EQ(OpenModule(third, "NKM-0001", 3), 0) << "nobody holds it any more";
}

// The rate is checked as given and rounded to a whole number afterwards: 0.99 would round to 1 and
// 20000000.5 lies just past the top, yet both get -22, while 19999999.6 is in range and runs at
// 20000000. A mode outside its range gets -23.
TEST(ServerModules, ConfigChecksRangesAndRoundsTheRate) {
  CheckedServer server;
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(client, "NKM-0002", 1), 0);

  struct Case {
    double rate;
    int32_t second_mode;
    int32_t start_mode;
    int32_t status;
    double running;
  };
  const Case cases[] = {
      {1000, 0, 0, 0, 1000},
      {1, 1, 2, 0, 1},
      {1.4, 0, 0, 0, 1},
      {999.5, 0, 0, 0, 1000},
      {20000000, 2, 1, 0, 20000000},
      {19999999.6, 0, 0, 0, 20000000},
      {0.99, 0, 0, -22, 0},
      {0, 0, 0, -22, 0},
      {-5, 0, 0, -22, 0},
      {20000000.5, 0, 0, -22, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0, -22, 0},
      {std::numeric_limits<double>::infinity(), 0, 0, -22, 0},
      {1000, 3, 0, -23, 0},
      {1000, 0, -1, -23, 0},
  };
  // All cases share one connection and one open module, so each refused Config must leave both fit
  // for the next case. The rate that comes back is compared only on success; the 0 in the refused
  // rows is a filler.
  for (const Case& c : cases) {
    double running = 0;
    EXPECT_EQ(Configure(client, c.rate, c.second_mode, c.start_mode, &running), c.status)
        << "rate " << c.rate << " modes " << c.second_mode << "/" << c.start_mode;
    if (c.status == 0) {
      EXPECT_EQ(running, c.running) << "rate " << c.rate;
    }
  }
}

// No slot appears in two cases, and the server is fresh, so each pattern is read from its first
// word: slot 3 counts, slot 4 shifts one bit up, and slot 10 of the other crate adds 3 each time.
TEST(ServerModules, ReadPortFollowsEachPattern) {
  CheckedServer server;
  struct Case {
    const char* crate;
    uint8_t slot;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      {"NKM-0001", 3, {0, 1, 2, 3}},
      {"NKM-0001", 4, {1, 2, 4, 8}},
      {"NKM-0002", 1, {0xA5A55A5A, 0xA5A55A5A, 0xA5A55A5A}},
      {"NKM-0002", 10, {0x1000, 0x1003, 0x1006}},
  };
  for (const Case& c : cases) {
    WireClient client;
    server.Connect(client, ClientRole::kModuleClient);
    ASSERT_EQ(OpenModule(client, c.crate, c.slot), 0);
    for (uint32_t expected : c.words)
      EXPECT_EQ(ReadPort(client), expected) << c.crate << " " << int(c.slot);
  }
  WireClient random;
  server.Connect(random, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(random, "NKM-0001", 8), 0);
  const uint32_t a = ReadPort(random);
  EXPECT_NE(ReadPort(random), a);
}

// Builds a header by hand so that each field can be wrong, which a properly made frame would not
// allow. The request id is fixed at 7, the id the tests below wait for in the reply.
std::vector<uint8_t> Header(uint16_t magic, uint8_t version, uint8_t type, uint32_t length) {
  std::vector<uint8_t> bytes(wire::kHeaderSize);
  wire::StoreLe16(&bytes[0], magic);
  bytes[2] = version;
  bytes[3] = type;
  wire::StoreLe32(&bytes[4], 7);
  wire::StoreLe32(&bytes[8], length);
  return bytes;
}

// The server closes the connection after each bad frame, so every case needs a client of its own.
// None of them sends a payload: the header alone must be enough to refuse the frame, or the server
// would wait for bytes that never come.
TEST(ServerRobustness, BadFramesCloseOnlyTheirClient) {
  CheckedServer server;
  WireClient bystander;
  server.Connect(bystander, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(bystander, "NKM-0001", 3), 0);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* log;
  };
  const Case cases[] = {
      {"bad magic", Header(0x1234, 1, 0x16, 0), "not a frame of the crate protocol"},
      {"other version", Header(wire::kMagic, 2, 0x16, 0), "unsupported protocol version"},
      {"oversized", Header(wire::kMagic, 1, 0x16, wire::kMaxPayload + 1),
       "frame larger than the maximum payload"},
      {"huge length", Header(wire::kMagic, 1, 0x16, 0xFFFFFFFF),
       "frame larger than the maximum payload"},
  };
  for (const Case& c : cases) {
    WireClient client;
    server.Connect(client, ClientRole::kModuleClient);
    ASSERT_TRUE(client.SendBytes(c.bytes));
    EXPECT_TRUE(client.WaitForClose(3000)) << c.what;
    EXPECT_TRUE(server.WaitForLog(c.log)) << c.what;
  }
  // A first frame that is not Hello.
  WireClient rude;
  std::string error;
  // Connect opens only the TCP connection; ConnectAs would say Hello first and spoil the case.
  ASSERT_TRUE(rude.Connect("127.0.0.1", server.port(), 3000, error)) << error;
  ASSERT_TRUE(rude.SendBytes(wire::MakeFrame(MessageType::kListCrates, 1, wire::EmptyRequest{})));
  EXPECT_TRUE(rude.WaitForClose(3000));
  EXPECT_TRUE(server.WaitForLog("the first frame is not Hello"));

  // 0 is the first word of the counter in slot 3, so this also shows that none of the closed
  // clients had moved its port position.
  EXPECT_EQ(ReadPort(bystander), 0u) << "the other client goes on";
}

// Here the header is right and only the content is bad, so the server still knows where the next
// frame starts and can keep the connection. The cases run one after another on a single client to
// prove that.
TEST(ServerRobustness, MalformedPayloadsGetTheBareErrorAndTheConnectionStays) {
  CheckedServer server;
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);

  struct Case {
    const char* what;
    uint8_t type;
    std::vector<uint8_t> payload;
  };
  // 16 bytes of serial, padded with zeros by the vector, then the slot byte; a crate has slots 1
  // to 16, so 17 is the first one too high.
  std::vector<uint8_t> open(17, 0);
  std::memcpy(open.data(), "NKM-0001", 8);
  open[16] = 17;  // slot out of range
  const Case cases[] = {
      {"short ModuleOpen", 0x10, {1, 2, 3}},
      {"slot 17", 0x10, open},
      {"trailing byte on ReadPort", 0x16, {0}},
      {"short Config", 0x12, {0, 0, 0, 0}},
      {"unknown type", 0x7E, {}},
      {"a reply type", 0x96, {}},
      {"second Hello", 0x01, {1, 0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame =
        Header(wire::kMagic, 1, c.type, static_cast<uint32_t>(c.payload.size()));
    frame.insert(frame.end(), c.payload.begin(), c.payload.end());
    ASSERT_TRUE(client.SendBytes(frame));
    ReceivedFrame reply;
    ASSERT_TRUE(client.AwaitReply(7, reply, kReplyTimeoutMs)) << c.what;
    EXPECT_EQ(reply.header.type, wire::ReplyTo(static_cast<MessageType>(c.type))) << c.what;
    // The four bytes are the status alone, without the fields a good reply of that type would
    // carry.
    EXPECT_EQ(reply.payload.size(), 4u) << c.what;
    EXPECT_EQ(ReplyStatus(reply), -8) << c.what;
  }
  // Would give -4 if one of the malformed opens had left this connection with a module.
  EXPECT_EQ(OpenModule(client, "NKM-0001", 3), 0);
}

// The client offers versions 2 to 5 and the server speaks 1, so the ranges do not meet. The
// refusal is sent as a reply before the close, which lets the client read the reason.
TEST(ServerRobustness, HelloWithoutACommonVersionIsRefusedAndClosed) {
  CheckedServer server;
  WireClient client;
  std::string error;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.port(), 3000, error)) << error;
  ReceivedFrame reply;
  ASSERT_TRUE(client.Request(MessageType::kHello,
                             wire::HelloRequest{2, 5, ClientRole::kCrateClient}, reply,
                             kReplyTimeoutMs));
  EXPECT_EQ(ReplyStatus(reply), -8);
  EXPECT_TRUE(client.WaitForClose(3000));
}

TEST(ServerRobustness, AClientThatVanishesMidFrameIsCleanedUp) {
  CheckedServer server;
  {
    WireClient client;
    server.Connect(client, ClientRole::kModuleClient);
    ASSERT_EQ(OpenModule(client, "NKM-0001", 3), 0);
    // Half a header, then half of a large payload it announces.
    std::vector<uint8_t> frame = Header(wire::kMagic, 1, 0x30, 100000);
    frame.resize(wire::kHeaderSize + 50000);
    ASSERT_TRUE(client.SendBytes(frame));
  }
  // Waiting for this line is needed: the server notices the lost connection in its own time, and
  // an open sent before that could still find the module held and give -10.
  ASSERT_TRUE(server.WaitForLog("client 1 disconnected"));
  // The module it held is free again.
  WireClient next;
  server.Connect(next, ClientRole::kModuleClient);
  EXPECT_EQ(OpenModule(next, "NKM-0001", 3), 0);
}

TEST(ServerRobustness, AClientThatSendsButNeverReadsIsClosed) {
  CheckedServer server;
  WireClient flooder;
  server.Connect(flooder, ClientRole::kCrateClient);
  // The same id serves for every copy, as no reply is ever matched to its request.
  const auto request = wire::MakeFrame(MessageType::kListCrates, 9, wire::EmptyRequest{});
  std::vector<uint8_t> burst;
  // In all 300 x 4096 = 1,228,800 requests, whose replies would come to about 81 MB.
  for (int i = 0; i < 4096; ++i) burst.insert(burst.end(), request.begin(), request.end());
  // Each reply is 66 bytes: 300 bursts of 4096 are far past the server's limit,
  // however much the socket buffers hold. The send fails once it closes.
  for (int i = 0; i < 300 && flooder.SendBytes(burst); ++i) {
  }
  EXPECT_TRUE(server.WaitForLog("does not read its replies", 10000));
  WireClient other;
  server.Connect(other, ClientRole::kCrateClient);
  EXPECT_EQ(Call(other, MessageType::kListCrates), 0);
}

}  // namespace
}  // namespace nkm::test
