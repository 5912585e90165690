// What both libraries take from the environment: NKM_SERVER_ADDRESS,
// NKM_SERVER_PORT and NKM_TIMEOUT_MS, read once when the record is
// initialised. A value that does not parse or is out of range fails the open
// with a code of its own instead of quietly reaching another server or waiting
// another time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>

#include "fake_peer.h"
#include "nkm7api.h"
#include "nkmapi.h"
#include "server_fixture.h"

namespace nkm::libs_test {
namespace {

using namespace std::chrono_literals;

constexpr char kCrate[NKM_SERIAL_LENGTH] = "NKM-0001";
constexpr int32_t kSlot = 3;

struct Setting {
  const char* variable;
  const char* value;
};

const Setting kBadSettings[] = {
    {"NKM_SERVER_ADDRESS", "[localhost]"},
    {"NKM_SERVER_ADDRESS", "local host"},
    {"NKM_SERVER_ADDRESS", "127.0.0"},
    {"NKM_SERVER_ADDRESS", "127.0.0.256"},
    {"NKM_SERVER_ADDRESS", " 127.0.0.1"},
    {"NKM_SERVER_ADDRESS", "[::1"},
    {"NKM_SERVER_ADDRESS", "::1]"},
    {"NKM_SERVER_ADDRESS", "[127.0.0.1]"},
    {"NKM_SERVER_ADDRESS", "crate/3"},
    {"NKM_SERVER_ADDRESS", ""},
    {"NKM_SERVER_PORT", "0"},
    {"NKM_SERVER_PORT", "65536"},
    {"NKM_SERVER_PORT", "99999"},
    {"NKM_SERVER_PORT", "-1"},
    {"NKM_SERVER_PORT", "7707x"},
    {"NKM_SERVER_PORT", "0x1F"},
    {"NKM_SERVER_PORT", ""},
    {"NKM_TIMEOUT_MS", "0"},
    {"NKM_TIMEOUT_MS", "600001"},
    {"NKM_TIMEOUT_MS", "-5"},
    {"NKM_TIMEOUT_MS", "3s"},
    {"NKM_TIMEOUT_MS", "1e3"},
    {"NKM_TIMEOUT_MS", "99999999999999999999"},
    {"NKM_TIMEOUT_MS", ""},
};

class SettingsTest : public ServerTest {
 protected:
  // Sets the variable for one Init, then puts the test's own environment back,
  // so only what Init read can make the open fail.
  void InitWith(const Setting& setting, TCrateChannel& channel) {
    ::setenv(setting.variable, setting.value, 1);
    NKM_Init(&channel);
    Restore();
    channel.ServerAddress = NKM_DEFAULT_SERVER_ADDRESS;
    channel.ServerPort = port();
  }
  void InitWith(const Setting& setting, TModuleRecord& module) {
    ::setenv(setting.variable, setting.value, 1);
    NKM7_Init(&module);
    Restore();
  }
  void Restore() {
    ::unsetenv("NKM_SERVER_ADDRESS");
    ::unsetenv("NKM_TIMEOUT_MS");
    ::setenv("NKM_SERVER_PORT", std::to_string(port()).c_str(), 1);
  }
};

// Opens both records with NKM_SERVER_ADDRESS set to `address` for their Init
// and passes the channel's ServerAddress to NKM7_Open, as the program does.
void ExpectReached(const std::string& address, uint16_t port) {
  SCOPED_TRACE("NKM_SERVER_ADDRESS=" + address);
  ::setenv("NKM_SERVER_ADDRESS", address.c_str(), 1);
  ::setenv("NKM_SERVER_PORT", std::to_string(port).c_str(), 1);
  TCrateChannel channel;
  NKM_Init(&channel);
  TModuleRecord module;
  NKM7_Init(&module);
  ::unsetenv("NKM_SERVER_ADDRESS");
  ASSERT_EQ(NKM_Open(&channel), NKM_OK);
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH];
  EXPECT_GT(NKM_GetCrates(&channel, serials), 0);
  ASSERT_EQ(NKM7_Open(&module, channel.ServerAddress, channel.ServerPort, kCrate, kSlot), NKM7_OK);
  uint32_t value = 0;
  EXPECT_EQ(NKM7_ReadPort(&module, &value), NKM7_OK);
  EXPECT_EQ(NKM7_Close(&module), NKM7_OK);
  EXPECT_EQ(NKM_Close(&channel), NKM_OK);
}

TEST_F(SettingsTest, TheServerIsNamedByIpv4Ipv6OrAHostName) {
  ExpectReached("127.0.0.1", port());
  ExpectReached("localhost", port());
  // A name travels in the record's 32 bits as 0.0.0.0, an IPv4 address as itself.
  ::setenv("NKM_SERVER_ADDRESS", "localhost", 1);
  TCrateChannel channel;
  NKM_Init(&channel);
  EXPECT_EQ(channel.ServerAddress, 0u);
  ::setenv("NKM_SERVER_ADDRESS", "127.0.0.2", 1);
  NKM_Init(&channel);
  EXPECT_EQ(channel.ServerAddress, 0x7F000002u);
  ::unsetenv("NKM_SERVER_ADDRESS");

  // A server on IPv6 loopback alone: reached by the bare and the bracketed
  // address, and not by IPv4.
  ServerProcess v6({"--listen", "::1"});
  ASSERT_TRUE(v6.Start()) << v6.error();
  ExpectReached("::1", v6.port());
  ExpectReached("[::1]", v6.port());
  ::setenv("NKM_SERVER_ADDRESS", "127.0.0.1", 1);
  NKM_Init(&channel);
  ::unsetenv("NKM_SERVER_ADDRESS");
  EXPECT_EQ(NKM_Open(&channel), NKM_ERR_CONNECT);
  Restore();
}

TEST_F(SettingsTest, ABadValueFailsTheOpenWithItsOwnCode) {
  for (const Setting& bad : kBadSettings) {
    const std::string what = std::string(bad.variable) + "=\"" + bad.value + "\"";
    TCrateChannel channel;
    InitWith(bad, channel);
    EXPECT_EQ(NKM_Open(&channel), NKM_ERR_BAD_SETTING) << what;
    EXPECT_EQ(NKM_Close(&channel), NKM_ERR_NOT_OPEN) << what;
    NKM_Init(&channel);
    EXPECT_EQ(NKM_Open(&channel), NKM_OK) << what << ": a good Init makes the record usable";
    NKM_Close(&channel);

    TModuleRecord module;
    InitWith(bad, module);
    EXPECT_EQ(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, kSlot),
              NKM7_ERR_BAD_SETTING)
        << what;
    EXPECT_EQ(NKM7_Close(&module), NKM7_ERR_NOT_OPEN) << what;
    NKM7_Init(&module);
    EXPECT_EQ(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, kSlot), NKM7_OK)
        << what;
    NKM7_Close(&module);
  }
  for (const char* message :
       {NKM_ResultMessage(NKM_ERR_BAD_SETTING), NKM7_ResultMessage(NKM7_ERR_BAD_SETTING)}) {
    for (const char* variable : {"NKM_SERVER_ADDRESS", "NKM_SERVER_PORT", "NKM_TIMEOUT_MS"}) {
      EXPECT_NE(std::strstr(message, variable), nullptr) << message;
    }
  }
}

TEST_F(SettingsTest, ValuesAtTheEndsOfTheirRangesAreTaken) {
  const Setting good[] = {
      {"NKM_SERVER_ADDRESS", "127.0.0.1"}, {"NKM_TIMEOUT_MS", "1"},
      {"NKM_TIMEOUT_MS", "600000"},        {"NKM_SERVER_PORT", "1"},
      {"NKM_SERVER_PORT", "65535"},
  };
  for (const Setting& setting : good) {
    const std::string what = std::string(setting.variable) + "=" + setting.value;
    TCrateChannel channel;
    ::setenv(setting.variable, setting.value, 1);
    NKM_Init(&channel);
    TModuleRecord module;
    NKM7_Init(&module);
    Restore();
    if (std::strcmp(setting.variable, "NKM_SERVER_PORT") == 0) {
      EXPECT_EQ(channel.ServerPort, std::stoi(setting.value)) << what;
      channel.ServerPort = port();
    }
    // A 1 ms time-out may run out on a loaded machine; the setting was taken
    // all the same when the open fails with anything but the setting's code.
    EXPECT_NE(NKM_Open(&channel), NKM_ERR_BAD_SETTING) << what;
    EXPECT_NE(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, kSlot),
              NKM7_ERR_BAD_SETTING)
        << what;
    NKM_Close(&channel);
    NKM7_Close(&module);
  }
  ::setenv("NKM_SERVER_ADDRESS", "10.1.2.3", 1);
  TCrateChannel channel;
  NKM_Init(&channel);
  Restore();
  EXPECT_EQ(channel.ServerAddress, 0x0A010203u);
}

// The time-out is the one in the environment at Init: a host program that
// changes it afterwards, perhaps from another thread, changes nothing.
TEST_F(SettingsTest, TheTimeOutIsReadOnceAtInit) {
  FakePeer peer([](PeerLink& link) {
    if (!link.AcceptHello()) return;
    link.WaitForClose(10000);  // answers no request
  });
  ::setenv("NKM_TIMEOUT_MS", "300", 1);
  TCrateChannel channel;
  NKM_Init(&channel);
  channel.ServerPort = peer.port();
  ASSERT_EQ(NKM_Open(&channel), NKM_OK);
  ::unsetenv("NKM_TIMEOUT_MS");  // the default is 3 s
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH] = {};
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(NKM_GetCrates(&channel, serials), NKM_ERR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  NKM_Close(&channel);

  FakePeer module_peer([](PeerLink& link) {
    wire::FrameHeader open;
    if (!link.AcceptHello() || !link.Expect(wire::MessageType::kModuleOpen, open)) return;
    link.Reply(open, wire::StatusReply{0});
    link.WaitForClose(10000);
  });
  ::setenv("NKM_TIMEOUT_MS", "300", 1);
  TModuleRecord module;
  NKM7_Init(&module);
  ::unsetenv("NKM_TIMEOUT_MS");
  ASSERT_EQ(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, module_peer.port(), "FAKE", 1), NKM7_OK);
  uint32_t value = 0;
  before = std::chrono::steady_clock::now();
  EXPECT_EQ(NKM7_ReadPort(&module, &value), NKM7_ERR_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  NKM7_Close(&module);
}

}  // namespace
}  // namespace nkm::libs_test
