// The numbers and words nkm takes and the notes it gives about them: every
// numeric option refuses what is not a finite number in its range, and what
// nkm does differently from what was asked is said, not done in silence.
#include <signal.h>

#include <chrono>
#include <thread>

#include "nkm_fixture.h"

namespace nkm::tool::test {
namespace {

using json = nlohmann::json;

struct NumericOption {
  std::vector<std::string> before;  // the command line up to the value
  std::vector<std::string> after;   // and after it
  std::string named;                // how the one line names the option
  std::vector<std::string> refused;
};

// Each value once in its place; a value let through would run the command
// against the one-module server and end with 0 or not at all.
TEST_F(NkmTest, EveryNumericOptionRefusesWhatIsNotAFiniteNumberInItsRange) {
  StartServer();
  const std::vector<std::string> not_numbers = {"nan", "NaN", "inf", "-inf", "1e400", "x"};
  const std::vector<NumericOption> options = {
      {{"--port"}, {"list"}, "--port", {"0", "65536", "-1", "1.5", "1e30"}},
      {{"port", "ONE-NKM7"}, {}, "slot", {"0", "17", "-1", "1e30"}},
      {{"port", "--every"}, {"--count", "1"}, "--every", {"0", "3600001", "-5", "1e30"}},
      {{"port", "--count"}, {}, "--count", {"0", "-1", "281474976710657", "1e30"}},
      {{"marks", "--watch", "--seconds"},
       {},
       "--seconds",
       {"0", "-1", "1e10", "10000000.5", "1e30", "-0"}},
      {{"stream", "--rate"}, {"--words", "5"}, "--rate", {"0", "0.5", "-1", "20000001", "1e30"}},
      {{"stream", "--rate", "1000", "--words"}, {}, "--words", {"0", "-1", "281474976710657"}},
      {{"stream", "--rate", "1000", "--seconds"}, {}, "--seconds", {"-1", "1e10", "1e30"}},
      {{"stream", "--rate", "1000", "--continuous", "-o", "x.raw", "--split-seconds"},
       {},
       "--split-seconds",
       {"0", "-1", "1e10"}},
      {{"stream", "--rate", "1000", "--continuous", "-o", "x.raw", "--split-words"},
       {},
       "--split-words",
       {"0", "-1", "281474976710657"}},
      {{"stream", "--rate", "1000", "--continuous", "-o", "x.raw", "--split-words", "9", "--keep"},
       {},
       "--keep",
       {"0", "-1", "4294967297"}},
      {{"stream", "--rate", "1000", "--trigger", "in0=1", "--trigger-timeout"},
       {},
       "--trigger-timeout",
       {"0", "-1", "1e10"}},
      {{"stream", "--rate", "1000", "--trigger", "in0=1", "--pre"}, {}, "--pre", {"-1", "8388609"}},
      {{"stream", "--rate", "1000", "--trigger", "in0=1", "--post"},
       {},
       "--post",
       {"-1", "8388609"}},
      {{"stream", "--rate", "1000", "--trigger", "in0=1", "--repeat"},
       {},
       "--repeat",
       {"-1", "281474976710657"}},
      {{"stream", "--rate", "1000", "--words", "5", "--packet"},
       {},
       "--packet",
       {"0", "-1", "16777217"}},
      {{"stream", "--rate", "1000", "--words", "5", "--timeout"},
       {},
       "--timeout",
       {"0", "-1", "600001"}},
      {{"measure", "--rate"}, {"--words", "5"}, "--rate", {"0", "0.5", "-1", "20000001", "1e30"}},
      {{"measure", "--rate", "1000", "--words"}, {}, "--words", {"0", "-1", "281474976710657"}},
      {{"measure", "--rate", "1000", "--seconds"}, {}, "--seconds", {"0", "-1", "1e10", "1e30"}},
      {{"measure", "--rate", "1000", "--words", "5", "--glitch"},
       {},
       "--glitch",
       {"0", "-1", "281474976710657"}},
  };
  for (const NumericOption& option : options) {
    std::vector<std::string> values = option.refused;
    values.insert(values.end(), not_numbers.begin(), not_numbers.end());
    for (const std::string& value : values) {
      std::vector<std::string> arguments = option.before;
      arguments.push_back(value);
      arguments.insert(arguments.end(), option.after.begin(), option.after.end());
      const NkmRun run = Nkm(arguments, 10000);
      const std::string line = option.named + " " + value;
      EXPECT_EQ(run.exit_code, 2) << line << ": " << run.err;
      EXPECT_EQ(run.out, "") << line;
      // A word that starts with "-" is no positional value at all.
      const bool named = run.err.rfind("nkm: " + option.named, 0) == 0 ||
                         run.err.find("not expected: " + value) != std::string::npos;
      EXPECT_TRUE(named) << line << ": " << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << line << ": " << run.err;
    }
  }
}

TEST_F(NkmTest, ARateTheModuleRoundsIsNamedAndTheRateHeldOnlyWhenMeasured) {
  StartServer();
  const NkmRun rounded = Nkm({"stream", "--rate", "1500.5", "--words", "5"});
  EXPECT_EQ(rounded.exit_code, 0) << rounded.err;
  EXPECT_EQ(rounded.err.rfind("nkm: ONE-NKM7 slot 5 runs at 1501 words/s, the nearest rate it has "
                              "to the 1500.5 asked\n",
                              0),
            0u)
      << rounded.err;
  EXPECT_NE(rounded.err.find("  rate held           not measured: fewer than two packets"),
            std::string::npos)
      << "5 words are one packet: " << rounded.err;

  const NkmRun exact = Nkm({"stream", "--rate", "100000", "--words", "30000", "--json"});
  EXPECT_EQ(exact.exit_code, 0) << exact.err;
  EXPECT_EQ(exact.err, "") << "a rate the module has is no news";
  const double held = JsonOf(exact.out)["rate_held"].get<double>();
  EXPECT_GT(held, 90000.0);
  EXPECT_LT(held, 110000.0);

  const NkmRun one_packet = Nkm({"stream", "--rate", "1000000", "--words", "5", "--json"});
  EXPECT_TRUE(JsonOf(one_packet.out)["rate_held"].is_null()) << one_packet.out;
}

TEST_F(NkmTest, TheModeTakesAndShowsItsWordsOnly) {
  const NkmRun help = RunNkm({"marks", "--help"});
  EXPECT_NE(help.out.find("--mode TEXT:{internal,internal-output,external}"), std::string::npos)
      << help.out;
  EXPECT_EQ(help.out.find("->"), std::string::npos) << help.out;
  const NkmRun number = RunNkm({"marks", "--mode", "2"});
  EXPECT_EQ(number.exit_code, 2);
  EXPECT_NE(number.err.find("--mode: 2 not in {internal,internal-output,external}"),
            std::string::npos)
      << number.err;
}

// Marks made while nkm streams from the same module: the library opens the
// module all the same, and nkm says so as a note.
TEST_F(NkmTest, AModuleHeldByAStreamIsANoteNotAnError) {
  StartServer();
  NkmProcess stream({"stream", "--rate", "1000", "--seconds", "20"}, Environment());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const NkmRun marks = Nkm({"marks", "--start"});
  EXPECT_EQ(marks.exit_code, 0) << marks.err;
  EXPECT_EQ(marks.err, "nkm: ONE-NKM7 slot 5 is open in another client too; going on\n");
  EXPECT_EQ(marks.out, "start marks 1  second marks 0\n");
  stream.Signal(SIGINT);
  EXPECT_EQ(stream.Wait(5000).exit_code, 130);
}

// A server killed or frozen under a watch ends it with the library's code
// within the time-out, not with 0 after the time asked and stale counters.
TEST_F(NkmTest, AWatchEndsWithTheLibrarysCodeWhenTheServerIsLostOrFrozen) {
  for (const bool frozen : {false, true}) {
    StartServer();
    std::vector<std::string> environment = Environment();
    environment.push_back("NKM_TIMEOUT_MS=1000");
    NkmProcess watch({"marks", "--watch", "--seconds", "20", "--json"}, environment);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto lost = std::chrono::steady_clock::now();
    if (frozen) {
      server_->Freeze();
    } else {
      server_->Kill();
    }
    const NkmRun run = watch.Wait(10000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count();
    if (frozen) server_->Thaw();
    const char* how = frozen ? "frozen" : "killed";
    EXPECT_EQ(run.exit_code, 3) << how << ": " << run.err;
    EXPECT_LT(seconds, frozen ? 2.5 : 1.0) << how;
    EXPECT_EQ(run.err.rfind("nkm: watching the marks of ONE-NKM7 slot 5: NKM7_ERR_", 0), 0u)
        << how << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << how << ": " << run.err;
    EXPECT_NE(run.out, "") << how << ": the counters until then";
    server_.reset();
  }
}

}  // namespace
}  // namespace nkm::tool::test
