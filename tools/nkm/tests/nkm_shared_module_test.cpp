// Two nkm stream of one module: each streams at the rate its summary and its
// file say, or is refused with the reason; none passes another's rate as its
// own.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nkm_fixture.h"

namespace nkm::tool::test {
namespace {

using json = nlohmann::json;

constexpr const char* kRefused = "NKM7_ERR_SETTINGS_IN_USE";

bool SomeClientStreams(const nkm::test::ServerProcess& server) {
  for (const json& client : server.Status().value("clients", json::array())) {
    if (client.value("streaming", false)) return true;
  }
  return false;
}

TEST_F(NkmTest, AStreamAtAnotherRateThanTheOneRunningIsRefusedAndTheRunningOneGoesOn) {
  StartServer();
  const std::string file = TempPath("running.csv");
  NkmProcess running({"stream", "--rate", "1000", "--continuous", "-o", file, "--json"},
                     Environment());
  ASSERT_TRUE(running.started());
  for (int i = 0; i < 500 && !SomeClientStreams(*server_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(SomeClientStreams(*server_)) << "the first stream never started";

  const NkmRun refused = Nkm({"stream", "--rate", "100000", "--seconds", "1", "--json"});
  EXPECT_EQ(refused.exit_code, 3) << refused.err;
  EXPECT_NE(refused.err.find(kRefused), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "") << "no words of another rate";

  // At the rate that runs a second stream is served.
  const NkmRun joined = Nkm({"stream", "--rate", "1000", "--words", "200", "--json"});
  EXPECT_EQ(joined.exit_code, 0) << joined.err;

  running.Signal(SIGINT);
  const NkmRun first = running.Wait();
  EXPECT_EQ(first.exit_code, 0) << first.err;
  const json summary = JsonOf(first.out);
  EXPECT_EQ(summary["rate"], 1000);
  EXPECT_EQ(summary["check_failures"], 0);
  EXPECT_EQ(summary["short_packets"], 0);
  std::remove(file.c_str());
}

// The two started together, as at the bench: whichever configures first, each
// either streams its own rate or is told it may not. Each opens its file
// between its Config and its start, which leaves the other time to configure.
TEST_F(NkmTest, TwoStreamsStartedTogetherEachRunAtItsOwnRateOrAreRefused) {
  StartServer();
  struct Asked {
    const char* rate;
    double words_per_second;
    const char* words;
  };
  const Asked asked[] = {{"1000", 1000, "1000"}, {"100000", 100000, "20000"}};
  for (int round = 0; round < 6; ++round) {
    std::vector<std::unique_ptr<NkmProcess>> streams;
    for (const Asked& a : asked) {
      streams.push_back(std::make_unique<NkmProcess>(
          std::vector<std::string>{"stream", "--rate", a.rate, "--words", a.words, "--json", "-o",
                                   TempPath(std::string("together-") + a.rate + ".vcd")},
          Environment()));
    }
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const NkmRun run = streams[i]->Wait();
      const std::string what = std::string("round ") + std::to_string(round) + ", rate " +
                               asked[i].rate + ": " + run.err;
      std::remove(TempPath(std::string("together-") + asked[i].rate + ".vcd").c_str());
      if (run.exit_code == 3) {
        EXPECT_NE(run.err.find(kRefused), std::string::npos) << what;
        continue;
      }
      ASSERT_EQ(run.exit_code, 0) << what;
      const json summary = JsonOf(run.out);
      EXPECT_EQ(summary["rate"], asked[i].words_per_second) << what;
      // The server paces a stream by its rate: words come no sooner than the
      // rate lets them, however busy the machine (a little before, by the
      // time the start's reply took to arrive).
      const double least = 0.8 * std::stod(asked[i].words) / asked[i].words_per_second;
      EXPECT_GE(summary["seconds"].get<double>(), least) << what << run.out;
    }
  }
}

}  // namespace
}  // namespace nkm::tool::test
