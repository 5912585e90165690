// libnkmapi against a real crate server with the demo layout.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "fake_peer.h"
#include "guard_words.h"
#include "nkmapi.h"
#include "server_fixture.h"

namespace nkm::libs_test {
namespace {

using SerialTable = char[NKM_MAX_CRATES][NKM_SERIAL_LENGTH];
using CodeTable = uint16_t[NKM_SLOT_COUNT];

// The scan stops at NKM_SERIAL_LENGTH, so an entry that fills all its characters is not read past
// its end: "NKM-LONG-SERIAL1" gives 16 characters, "NKM-0001" followed by zeros gives 8.
std::string SerialText(const char (&entry)[NKM_SERIAL_LENGTH]) {
  return std::string(entry, strnlen(entry, NKM_SERIAL_LENGTH));
}

// Serials fill all 16 characters at most, with no terminator then.
void SetSerial(TCrateChannel& channel, const char* serial) {
  // Without the clearing, a shorter serial would keep the tail of a longer one: "NKM-0001" written
  // over "NKM-LONG-SERIAL1" would read "NKM-0001-SERIAL1".
  std::memset(channel.CrateSerial, 0, NKM_SERIAL_LENGTH);
  std::memcpy(channel.CrateSerial, serial, strnlen(serial, NKM_SERIAL_LENGTH));
}

class CrateLibraryTest : public ServerTest {
 protected:
  // No serial is set, so the connection is to the server itself: it lists crates, but
  // NKM_GetCrateModules answers NKM_ERR_NOT_CRATE on it.
  TCrateChannel OpenServerChannel() {
    TCrateChannel channel;
    NKM_Init(&channel);
    // EXPECT rather than ASSERT, as a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(NKM_Open(&channel), NKM_OK);
    return channel;
  }
  // Opens the caller's own record, since a copy of an open record is refused. The serial goes in
  // after NKM_Init, which zeroes that field. A failed ASSERT leaves only this helper; the test
  // that called it carries on.
  void OpenCrate(TCrateChannel& channel, const char* serial) {
    NKM_Init(&channel);
    SetSerial(channel, serial);
    ASSERT_EQ(NKM_Open(&channel), NKM_OK);
  }
};

TEST_F(CrateLibraryTest, InitFillsTheWholeRecordWithTheServerFromTheEnvironment) {
  TCrateChannel channel;
  // Filled with ones first, so that a field NKM_Init failed to set would show.
  std::memset(&channel, 0xFF, sizeof channel);
  EXPECT_EQ(NKM_Init(&channel), NKM_OK);
  EXPECT_EQ(channel.ServerAddress, NKM_DEFAULT_SERVER_ADDRESS);
  EXPECT_EQ(channel.ServerPort, port());
  for (char c : channel.CrateSerial) EXPECT_EQ(c, 0);
  ::unsetenv("NKM_SERVER_PORT");
  // The environment is read again on each NKM_Init: with the variable gone, the same record falls
  // back to the default port.
  NKM_Init(&channel);
  EXPECT_EQ(channel.ServerPort, NKM_DEFAULT_SERVER_PORT);
  EXPECT_EQ(NKM_Init(nullptr), NKM_ERR_BAD_RECORD);
}

TEST_F(CrateLibraryTest, InitClosesTheConnectionOpenAtItsAddressWhateverItsPrivateBytesHold) {
  // Declared before the peer whose handler writes it, so it is destroyed after the peer.
  std::atomic<bool> closed{false};
  FakePeer peer([&](PeerLink& link) {
    if (link.AcceptHello()) closed = link.WaitForClose(10000);
  });
  TCrateChannel channel;
  NKM_Init(&channel);
  channel.ServerPort = peer.port();
  ASSERT_EQ(NKM_Open(&channel), NKM_OK);
  // With the private bytes wiped while the connection is open, NKM_Init can find that connection
  // only by the address of the record.
  std::memset(channel.LibraryPrivate, 0, sizeof channel.LibraryPrivate);
  NKM_Init(&channel);
  // Polls for about 3 s at most (300 waits of 10 ms) and ends as soon as the peer has seen the
  // close.
  for (int i = 0; i < 300 && !closed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed) << "the connection was left open";
  EXPECT_EQ(NKM_Close(&channel), NKM_ERR_NOT_OPEN);
}

TEST_F(CrateLibraryTest, ListsTheCratesGapFreeZeroFilledAndLeavesTheRestAlone) {
  TCrateChannel channel = OpenServerChannel();
  GuardedTable<SerialTable> serials;
  // A filler that is neither zero nor part of an expected serial tells written entries from
  // untouched ones.
  serials.Fill('x');
  ASSERT_EQ(NKM_GetCrates(&channel, serials.table), 3);
  EXPECT_EQ(SerialText(serials.table[0]), "NKM-0001");
  EXPECT_EQ(SerialText(serials.table[1]), "NKM-0002");
  EXPECT_EQ(std::string(serials.table[2], NKM_SERIAL_LENGTH), "NKM-LONG-SERIAL1");
  // "NKM-0001" takes bytes 0 to 7; the rest must have been overwritten with zeros, not left as
  // 'x'.
  for (int i = 8; i < NKM_SERIAL_LENGTH; ++i) EXPECT_EQ(serials.table[0][i], 0) << i;
  for (int entry = 3; entry < NKM_MAX_CRATES; ++entry) {
    EXPECT_EQ(serials.table[entry][0], 'x') << "entry " << entry << " was written";
  }
  EXPECT_TRUE(serials.GuardsIntact());
  EXPECT_EQ(NKM_Close(&channel), NKM_OK);
}

TEST_F(CrateLibraryTest, WritesAtMostSixteenCrates) {
  const std::string path = ::testing::TempDir() + "twenty_crates.json";
  {
    // The enclosing block destroys the stream, which flushes and closes the file before the server
    // is started on it.
    std::ofstream layout(path);
    layout << R"({"crates": [)";
    for (int i = 0; i < 20; ++i) {
      layout << (i ? "," : "") << R"({"serial": "C)" << i << R"(", "slots": []})";
    }
    layout << "]}";
  }
  StartServer({"--config", path});
  TCrateChannel channel = OpenServerChannel();
  GuardedTable<SerialTable> serials;
  EXPECT_EQ(NKM_GetCrates(&channel, serials.table), NKM_MAX_CRATES);
  // Serials count from C0, so C15 is the sixteenth and last that fits; a seventeenth would land in
  // the guard words.
  EXPECT_EQ(SerialText(serials.table[15]), "C15");
  EXPECT_TRUE(serials.GuardsIntact());
  NKM_Close(&channel);
}

TEST_F(CrateLibraryTest, CrateConnectionGivesTheSixteenSlotCodes) {
  TCrateChannel channel;
  OpenCrate(channel, "NKM-0001");
  GuardedTable<CodeTable> codes;
  // Nonzero filler, so the zeros expected for empty slots must really have been written.
  codes.Fill(0xEE);
  ASSERT_EQ(NKM_GetCrateModules(&channel, codes.table), NKM_OK);
  const uint16_t expected[NKM_SLOT_COUNT] = {
      0x0101, 0, NKM_CODE_NKM7, NKM_CODE_NKM7, 0, 0x0404, 0, NKM_CODE_NKM7, 0, 0, 0, 0, 0,
      0,      0, 0x0202};
  for (int slot = 0; slot < NKM_SLOT_COUNT; ++slot) {
    EXPECT_EQ(codes.table[slot], expected[slot]) << "slot index " << slot;
  }
  EXPECT_TRUE(codes.GuardsIntact());

  // The record is still open on the first crate here; the NKM_Init inside OpenCrate closes that
  // connection.
  OpenCrate(channel, "NKM-LONG-SERIAL1");  // all 16 characters, no terminator
  ASSERT_EQ(NKM_GetCrateModules(&channel, codes.table), NKM_OK);
  // Index 11 was 0 for the first crate, so this code can only come from the second one's answer.
  EXPECT_EQ(codes.table[11], NKM_CODE_NKM7);
  NKM_Close(&channel);
}

TEST_F(CrateLibraryTest, RefusesWhatTheConnectionCannotDo) {
  TCrateChannel channel = OpenServerChannel();
  uint16_t codes[NKM_SLOT_COUNT];
  EXPECT_EQ(NKM_GetCrateModules(&channel, codes), NKM_ERR_NOT_CRATE);
  // The null table is reported ahead of the wrong kind of connection, which alone would give
  // NKM_ERR_NOT_CRATE.
  EXPECT_EQ(NKM_GetCrateModules(&channel, nullptr), NKM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(NKM_GetCrates(&channel, nullptr), NKM_ERR_BAD_ARGUMENT);
  EXPECT_EQ(NKM_Open(&channel), NKM_ERR_ALREADY_OPEN);
  NKM_Close(&channel);

  // A closed record is refused as NKM_ERR_BAD_RECORD until it is initialised again.
  NKM_Init(&channel);
  SetSerial(channel, "NO-SUCH-CRATE");
  EXPECT_EQ(NKM_Open(&channel), NKM_ERR_UNKNOWN_CRATE);
  EXPECT_EQ(NKM_Close(&channel), NKM_ERR_NOT_OPEN) << "a failed open leaves nothing open";
  SetSerial(channel, "NKM-0002");
  EXPECT_EQ(NKM_Open(&channel), NKM_OK) << "the record is still usable";
  NKM_Close(&channel);
}

TEST_F(CrateLibraryTest, RefusesRecordsThatAreNotOpenHere) {
  SerialTable serials;
  uint16_t codes[NKM_SLOT_COUNT];
  TCrateChannel zeroed{};
  TCrateChannel initialised;
  NKM_Init(&initialised);
  TCrateChannel open = OpenServerChannel();
  // Byte for byte the same as the open record, so only its address can give it away.
  TCrateChannel copy = open;
  TCrateChannel closed = OpenServerChannel();
  NKM_Close(&closed);

  struct Case {
    const char* what;
    TCrateChannel* channel;
    int32_t expected;
  };
  const Case cases[] = {
      {"null", nullptr, NKM_ERR_BAD_RECORD},
      {"all zero", &zeroed, NKM_ERR_BAD_RECORD},
      {"closed", &closed, NKM_ERR_BAD_RECORD},
      {"copy of an open record", &copy, NKM_ERR_BAD_RECORD},
      {"initialised, not open", &initialised, NKM_ERR_NOT_OPEN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NKM_GetCrates(c.channel, serials), c.expected) << c.what;
    EXPECT_EQ(NKM_GetCrateModules(c.channel, codes), c.expected) << c.what;
    EXPECT_EQ(NKM_Close(c.channel), c.expected) << c.what;
  }
  EXPECT_EQ(NKM_Open(nullptr), NKM_ERR_BAD_RECORD);
  EXPECT_EQ(NKM_Open(&zeroed), NKM_ERR_BAD_RECORD);
  EXPECT_EQ(NKM_Open(&closed), NKM_ERR_BAD_RECORD);
  EXPECT_EQ(NKM_Open(&copy), NKM_ERR_BAD_RECORD);
  // The loop has already called NKM_Close on the copy, which must not have closed the original's
  // connection.
  EXPECT_EQ(NKM_GetCrates(&open, serials), 3) << "the original is untouched by its copy";
  NKM_Close(&open);
}

TEST_F(CrateLibraryTest, HandsOnTheCodesTheServerAnswers) {
  // The last code has no name here: it shows that the library passes on a number as it is rather
  // than mapping it.
  const int32_t codes[] = {NKM_ERR_NO_RESOURCES, NKM_ERR_SERVER, -77};
  TCrateChannel channel = OpenServerChannel();
  SerialTable serials;
  for (int32_t code : codes) {
    // A count of 1 spends the failure on the next listing, so it is armed anew for each code and
    // the listing after the loop succeeds.
    ASSERT_EQ(server_->Control(R"({"command":"fail","operation":"list_crates","count":1,"code":)" +
                               std::to_string(code) + "}"),
              0);
    EXPECT_EQ(NKM_GetCrates(&channel, serials), code);
  }
  EXPECT_EQ(NKM_GetCrates(&channel, serials), 3);
  NKM_Close(&channel);
}

TEST_F(CrateLibraryTest, ADeadServerIsAConnectionErrorNeverAHang) {
  TCrateChannel channel = OpenServerChannel();
  server_->Kill();
  SerialTable serials;
  EXPECT_EQ(NKM_GetCrates(&channel, serials), NKM_ERR_CONNECTION_LOST);
  // The loss is lasting: a second call neither reconnects nor changes the error, and the record
  // still counts as open until NKM_Close.
  EXPECT_EQ(NKM_GetCrates(&channel, serials), NKM_ERR_CONNECTION_LOST);
  EXPECT_EQ(NKM_Close(&channel), NKM_OK);

  NKM_Init(&channel);
  // Set after NKM_Init, which would overwrite the port.
  channel.ServerPort = UnusedPort();
  EXPECT_EQ(NKM_Open(&channel), NKM_ERR_CONNECT);
}

TEST_F(CrateLibraryTest, InitOnAnOpenRecordClosesItsConnection) {
  std::atomic<bool> closed{false};
  FakePeer peer([&](PeerLink& link) {
    if (!link.AcceptHello()) return;
    link.WaitForClose();
    closed = true;
  });
  TCrateChannel channel;
  NKM_Init(&channel);
  channel.ServerPort = peer.port();
  ASSERT_EQ(NKM_Open(&channel), NKM_OK);
  // Unlike the earlier test, the private bytes are left as NKM_Open wrote them.
  NKM_Init(&channel);
  for (int i = 0; i < 500 && !closed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(closed);
  EXPECT_EQ(NKM_Close(&channel), NKM_ERR_NOT_OPEN);
}

}  // namespace
}  // namespace nkm::libs_test
