// Two connections that hold one module share its settings: neither may be
// handed a stream at a rate it did not configure.
#include <gtest/gtest.h>

#include <vector>

#include "protocol_helpers.h"

namespace nkm::test {
namespace {

constexpr int32_t kSettingsInUse = -26;

// The rate each module client's stream runs at, in the order they connected;
// 0 for one that does not stream.
std::vector<uint32_t> StreamRates(const CheckedServer& server) {
  nlohmann::json status;
  EXPECT_EQ(Control(server, {{"command", "status"}}, &status), 0);
  std::vector<uint32_t> rates;
  for (const auto& client : status["clients"]) {
    if (!client.contains("slot")) continue;
    rates.push_back(client["streaming"] ? client["stream_rate"].get<uint32_t>() : 0);
  }
  return rates;
}

TEST(ServerSharedModule, ASecondClientJoinsARunningStreamOnlyAtItsSettings) {
  CheckedServer server;
  WireClient first;
  WireClient second;
  server.Connect(first, ClientRole::kModuleClient);
  server.Connect(second, ClientRole::kModuleClient);
  StartStream(first, 1000);
  ASSERT_EQ(OpenModule(second, "NKM-0001", 3), -10);

  struct Case {
    const char* what;
    double rate;
    int32_t second_mode;
    int32_t start_mode;
    int32_t status;
  };
  const Case cases[] = {
      {"another rate", 100000, 0, 0, kSettingsInUse},
      {"a rate that rounds to another", 1000.6, 0, 0, kSettingsInUse},
      {"another second-mark mode", 1000, 2, 0, kSettingsInUse},
      {"another start-mark mode", 1000, 0, 1, kSettingsInUse},
      {"a bad rate, checked first", 0, 0, 0, -22},
      {"the stream's own settings", 1000, 0, 0, 0},
      {"a rate that rounds to the stream's", 999.6, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Configure(second, c.rate, c.second_mode, c.start_mode), c.status) << c.what;
  }
  EXPECT_EQ(StreamRates(server), (std::vector<uint32_t>{1000, 0}))
      << "a refused Config changes nothing";

  // At the running stream's settings the second client streams too, and
  // works the module as before.
  ASSERT_EQ(Call(second, MessageType::kStreamStart), 0);
  EXPECT_EQ(StreamRates(server), (std::vector<uint32_t>{1000, 1000}));
  EXPECT_EQ(Call(second, MessageType::kMakeStartMark), 0);
  EXPECT_EQ(Call(second, MessageType::kStartSecondMark), 0);
  EXPECT_EQ(Call(second, MessageType::kStopSecondMark), 0);
  ReadPort(second);

  // The holder that streams is not held back by its own stream...
  ASSERT_EQ(Call(second, MessageType::kStreamStop), 0);
  ASSERT_EQ(Configure(first, 5000), 0) << "only another client's stream refuses";
  // ...and once no other stream runs, the settings are free again.
  ASSERT_EQ(Call(first, MessageType::kStreamStop), 0);
  ASSERT_EQ(Configure(second, 100000), 0);
  ASSERT_EQ(Call(second, MessageType::kStreamStart), 0);
  EXPECT_EQ(StreamRates(server), (std::vector<uint32_t>{0, 100000}));
}

// The race of two clients started together: each configures, then starts.
TEST(ServerSharedModule, AStartAfterAnotherClientChangedTheSettingsIsRefused) {
  CheckedServer server;
  WireClient slow;
  WireClient fast;
  WireClient idle;
  server.Connect(slow, ClientRole::kModuleClient);
  server.Connect(fast, ClientRole::kModuleClient);
  server.Connect(idle, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(slow, "NKM-0001", 3), 0);
  ASSERT_EQ(OpenModule(fast, "NKM-0001", 3), -10);
  ASSERT_EQ(OpenModule(idle, "NKM-0001", 3), -10);
  ASSERT_EQ(Configure(slow, 1000), 0);
  ASSERT_EQ(Configure(fast, 100000), 0);

  EXPECT_EQ(Call(slow, MessageType::kStreamStart), kSettingsInUse);
  EXPECT_EQ(Call(idle, MessageType::kStreamStart), kSettingsInUse)
      << "a client that configured nothing was told the settings at its open";
  EXPECT_EQ(StreamRates(server), (std::vector<uint32_t>{0, 0, 0})) << "no stream started";
  ASSERT_EQ(Call(fast, MessageType::kStreamStart), 0);
  EXPECT_EQ(Configure(slow, 1000), kSettingsInUse);

  // Told, the slow client may take the rate that runs.
  ASSERT_EQ(Configure(slow, 100000), 0);
  ASSERT_EQ(Call(slow, MessageType::kStreamStart), 0);
  EXPECT_EQ(StreamRates(server), (std::vector<uint32_t>{100000, 100000, 0}));

  // Once neither streams the settings are free, and the other's next start
  // is refused in turn.
  ASSERT_EQ(Call(fast, MessageType::kStreamStop), 0);
  ASSERT_EQ(Configure(fast, 2000), kSettingsInUse) << "the slow client still streams";
  ASSERT_EQ(Call(slow, MessageType::kStreamStop), 0);
  ASSERT_EQ(Configure(fast, 2000), 0);
  ASSERT_EQ(Call(fast, MessageType::kStreamStart), 0);
  EXPECT_EQ(Call(slow, MessageType::kStreamStart), kSettingsInUse);
  EXPECT_EQ(StreamRates(server), (std::vector<uint32_t>{0, 2000, 0}));
}

}  // namespace
}  // namespace nkm::test
