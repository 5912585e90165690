// Stream faults stacked on one word, through the real server: armed twice by
// the control command, or standing twice in a layout file, each word fault
// acts once on its word and the server goes on serving.
#include <gtest/gtest.h>

#include <fstream>

#include "nkm/wire/stream_word.h"
#include "protocol_helpers.h"

namespace nkm::test {
namespace {

using json = nlohmann::json;

// Streams the module until `words` words have come, and checks that exactly
// the counter `dropped` is missing and `corrupted` is the one broken word.
void ExpectOneWordDroppedAndOneCorrupted(WireClient& client, std::size_t words, uint32_t dropped,
                                         uint32_t corrupted) {
  StreamCapture capture;
  ReadStream(client, words, 5000, capture);
  ASSERT_GE(capture.data.size(), words);
  uint32_t expected = 0;
  for (std::size_t i = 0; i < capture.data.size(); ++i, ++expected) {
    if (expected == dropped) ++expected;
    const uint32_t counter = capture.marks[i] & wire::kMarkCounterMask;
    ASSERT_EQ(counter, expected) << "word " << i;
    EXPECT_EQ(wire::IsMarkWordOf(capture.marks[i], capture.data[i], counter), counter != corrupted)
        << "word " << i;
  }
}

TEST(ServerFaultCombinations, FaultsArmedTwiceOnOneWordActOnceAndTheServerGoesOn) {
  CheckedServer server;
  const std::string ctl = ProgramPath("nkm-crate-ctl");
  const std::string port = std::to_string(server.port());
  const std::vector<std::vector<std::string>> commands = {
      {"drop-word", "--after", "1000"},    {"drop-word", "--after", "1000"},
      {"corrupt-word", "--after", "1500"}, {"corrupt-word", "--after", "1500"},
      {"drop-word", "--after", "1999"},    {"drop-word", "--after", "1999"},
      {"stall", "50", "--after", "1000"},  {"stall", "50", "--after", "1000"},
  };
  for (const auto& command : commands) {
    std::vector<std::string> argv = {ctl, "--port", port};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), {"--crate", "NKM-0001", "--slot", "3"});
    std::string output;
    ASSERT_EQ(RunProgram(argv, output), 0) << output;
  }
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  // Wherever the block edges fall, 1000 and 1999 go and their neighbours stay.
  StartStream(client, 100000);
  StreamCapture capture;
  ReadStream(client, 5000, 5000, capture);
  ASSERT_GE(capture.data.size(), 5000u) << server.Log();
  std::vector<uint32_t> missing;
  std::vector<uint32_t> broken;
  uint32_t expected = 0;
  for (std::size_t i = 0; i < capture.data.size(); ++i, ++expected) {
    const uint32_t counter = capture.marks[i] & wire::kMarkCounterMask;
    while (expected < counter) missing.push_back(expected++);
    ASSERT_EQ(counter, expected) << "word " << i << " goes back";
    if (!wire::IsMarkWordOf(capture.marks[i], capture.data[i], counter)) broken.push_back(counter);
  }
  EXPECT_EQ(missing, (std::vector<uint32_t>{1000, 1999}));
  EXPECT_EQ(broken, (std::vector<uint32_t>{1500}));
  EXPECT_EQ(Call(client, MessageType::kReadPort), 0) << "the server still answers";

  json status;
  ASSERT_EQ(Control(server, {{"command", "status"}}, &status), 0);
  EXPECT_EQ(status["armed_faults"], 0) << "every fault fired: " << status.dump();
}

TEST(ServerFaultCombinations, ALayoutWithTheSameDropTwiceStreamsWithoutIt) {
  const std::string path = ::testing::TempDir() + "twice-layout-" + std::to_string(::getpid());
  std::ofstream(path) << R"({
    "crates": [{"serial": "BENCH-2", "slots": [{"slot": 1, "port": {"pattern": "counter"}}]}],
    "faults": [{"command": "drop_word", "after": 300}, {"command": "drop_word", "after": 300},
               {"command": "corrupt_word", "after": 301}]
  })";
  CheckedServer server({"--config", path});
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(client, "BENCH-2", 1), 0);
  ASSERT_EQ(Configure(client, 100000), 0);
  ASSERT_EQ(Call(client, MessageType::kStreamStart), 0);
  ExpectOneWordDroppedAndOneCorrupted(client, 3000, 300, 301);
  EXPECT_TRUE(server.WaitForLog("fault fired: dropped stream word at counter 300"));
}

}  // namespace
}  // namespace nkm::test
