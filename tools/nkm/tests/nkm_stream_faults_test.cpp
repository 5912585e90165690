// nkm stream meeting the crate system's faults, injected with nkm-crate-ctl:
// each shows in the summary where it fell and in the exit code, and a signal
// leaves a finished, readable file.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "nkm_fixture.h"

namespace nkm::tool::test {
namespace {

using json = nlohmann::json;

// Packets of 5000 words put the packet borders at 0, 5000, 10000 and so on, which the expected
// counts below rely on.
const std::vector<std::string> kStream = {"stream", "--rate", "100000", "--packet", "5000"};

std::vector<std::string> Stream(const std::vector<std::string>& more) {
  return Joined(kStream, more);
}

// A missing file gives -1 and an empty one 0, so a wait for data can test both with one
// comparison.
long FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

TEST_F(NkmTest, ADroppedWordFailsTheCheckAtItsPositionAndStopsTheStream) {
  StartServer();
  Control({"drop-word", "--after", "12345"});
  const NkmRun run = Nkm(Stream({"--words", "50000", "--json"}));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const json summary = JsonOf(run.out);
  EXPECT_EQ(summary["end"], "stopped at fault");
  EXPECT_EQ(summary["check_failures"], 1);
  EXPECT_EQ(summary["check_failure_positions"], json::array({12345}));
  EXPECT_EQ(summary["check_failure_lost"], json::array({1}));
  EXPECT_EQ(summary["words_lost"], 1);
  EXPECT_EQ(summary["words"], 15000) << "the packet that held the fault is recorded whole";
}

TEST_F(NkmTest, OnErrorContinueRecordsOnPastEachFault) {
  StartServer();
  Control({"drop-word", "--after", "12345"});
  Control({"corrupt-word", "--after", "12400"});
  Control({"corrupt-word", "--after", "30000"});
  const std::string file = TempPath("continue.raw");
  const NkmRun run =
      Nkm(Stream({"--words", "50000", "--on-error", "continue", "-o", file, "--format", "raw"}));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  // The dropped word shifts every later one down by one place; the second
  // fault of the packet 10000..14999 is named as well as its first.
  EXPECT_NE(run.err.find("data-check failures 3 at words 12345 (1 lost), 12399, 29999\n"
                         "  words lost          1\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("words               50000 of 50000\n"), std::string::npos) << run.err;
  EXPECT_EQ(FileSize(file), 50000 * 8);
  std::remove(file.c_str());
}

// The 1500 ms stall outlasts the 400 ms time-out. It starts at 20000, the border after four full
// packets, so the short packet adds no words and the total stays at 20000.
TEST_F(NkmTest, AStallLongerThanTheTimeOutGivesAShortPacket) {
  StartServer();
  Control({"stall", "1500", "--after", "20000"});
  const NkmRun run = Nkm(Stream({"--words", "50000", "--timeout", "400", "--json"}));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const json summary = JsonOf(run.out);
  EXPECT_EQ(summary["end"], "stopped at fault");
  EXPECT_EQ(summary["short_packets"], 1);
  EXPECT_EQ(summary["short_packet_positions"], json::array({20000}));
  EXPECT_EQ(summary["check_failures"], 0) << "a stall loses nothing";
  EXPECT_EQ(summary["words"], 20000);
}

TEST_F(NkmTest, AKilledServerEndsTheStreamWithALibraryErrorWithinTheTimeOut) {
  StartServer();
  const std::string file = TempPath("killed.raw");
  NkmProcess nkm(Stream({"--seconds", "60", "-o", file}), Environment());
  ASSERT_TRUE(nkm.started());
  // Waits up to 5 s (500 turns of 10 ms) for the first bytes, so the server is killed in
  // mid-stream and not during nkm's start.
  for (int i = 0; i < 500 && FileSize(file) <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(FileSize(file), 0) << "the stream never started";
  server_->Kill();
  const auto killed = std::chrono::steady_clock::now();
  // The 10 s here only keep the test from hanging; the limit under test is the 3 s below.
  const NkmRun run = nkm.Wait(10000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_LT(seconds, 3.0) << "within the library's time-out";
  EXPECT_NE(run.err.find("ended by an error: receiving: NKM7_ERR_CONNECTION_LOST (-7): "),
            std::string::npos)
      << run.err;
  EXPECT_EQ(FileSize(file) % 8, 0);
  std::remove(file.c_str());
}

// Each signal stops the stream at once; the file holds whole words, each
// checked good, as many as the summary counts.
TEST_F(NkmTest, ASignalStopsTheStreamAndLeavesAReadableFile) {
  StartServer();
  // Both passes use one server and expect words from 0, so the counter has to begin again with
  // each stream.
  for (const int signal_number : {SIGINT, SIGTERM}) {
    const std::string file = TempPath("interrupted.raw");
    NkmProcess nkm(Stream({"--seconds", "60", "-o", file, "--json"}), Environment());
    ASSERT_TRUE(nkm.started());
    // 80000 bytes are 10000 words, two whole packets, so the signal meets a stream well under way.
    for (int i = 0; i < 500 && FileSize(file) < 80000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    nkm.Signal(signal_number);
    const NkmRun run = nkm.Wait(5000);
    EXPECT_EQ(run.killed_by, 0);
    // nkm has to catch the signal and exit by itself, with 130 for SIGINT (2) and 143 for SIGTERM
    // (15); dying of the signal would show in killed_by instead.
    EXPECT_EQ(run.exit_code, 128 + signal_number) << run.err;
    EXPECT_LT(run.seconds, 30.0);
    const json summary = JsonOf(run.out);
    EXPECT_EQ(summary["end"], "interrupted");
    EXPECT_EQ(summary["signal"], signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    EXPECT_EQ(summary["check_failures"], 0);

    const std::string words = ReadFile(file);
    ASSERT_GT(words.size(), 0u);
    EXPECT_EQ(words.size() % 8, 0u) << "whole words only";
    EXPECT_EQ(words.size(), summary["words"].get<std::size_t>() * 8);
    for (std::size_t i = 0; i < words.size() / 8; ++i) {
      uint32_t pair[2];
      std::memcpy(pair, words.data() + 8 * i, sizeof pair);
      // Word i carries i in its first half and again in the counter bits of its second, so a lost,
      // repeated or torn word shows at its index. The loop ends at the first mismatch, since one
      // shift would make every later word fail too.
      if (pair[0] != i || (pair[1] & NKM7_MARK_COUNTER_MASK) != i) {
        ADD_FAILURE() << "word " << i << " reads " << pair[0] << ", " << pair[1];
        break;
      }
    }
    std::remove(file.c_str());
  }
}

// A terminal that closes (SIGHUP) stops the stream as Ctrl-C does: the file
// is finished, the summary names the signal, and the exit code is its own.
TEST_F(NkmTest, AHangUpStopsTheStreamAsCtrlCDoes) {
  StartServer();
  const std::string file = TempPath("hung-up.raw");
  NkmProcess nkm(Stream({"--seconds", "60", "-o", file, "--json"}), Environment());
  ASSERT_TRUE(nkm.started());
  for (int i = 0; i < 500 && FileSize(file) < 80000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  nkm.Signal(SIGHUP);
  const NkmRun run = nkm.Wait(5000);
  EXPECT_EQ(run.killed_by, 0);
  EXPECT_EQ(run.exit_code, 128 + SIGHUP) << run.err;
  const json summary = JsonOf(run.out);
  EXPECT_EQ(summary["end"], "interrupted");
  EXPECT_EQ(summary["signal"], "SIGHUP");
  EXPECT_EQ(summary["check_failures"], 0);
  EXPECT_EQ(FileSize(file), summary["words"].get<long>() * 8) << "whole words, every one counted";
  std::remove(file.c_str());
}

// While the first signal's stop waits on a server that no longer answers, a
// second signal ends nkm at once instead of after the libraries' time-out, and
// says what it leaves: an sr on standard output, cut short of its directory,
// is named with the command that gives it one.
TEST_F(NkmTest, ASecondSignalEndsNkmWhileTheFirstStopWaits) {
  StartServer();
  struct Case {
    std::vector<std::string> output;
    bool to_standard_output;
    std::string note;
  };
  const std::string file = TempPath("second-signal.raw");
  const std::string piped = TempPath("second-signal-piped.sr");
  const std::vector<Case> cases = {
      {{"-o", file}, false, "'" + file + "' keeps what was written"},
      {{"--format", "sr", "-o", "-"},
       true,
       "standard output is cut off short of its zip directory, which nkm repair gives it"},
  };
  for (const Case& c : cases) {
    const std::string written = c.to_standard_output ? piped : file;
    // Standard output is a file the test makes: nkm is given it open.
    if (c.to_standard_output) std::ofstream{piped};
    NkmProcess nkm(Stream(Joined({"--seconds", "60"}, c.output)),
                   {"NKM_SERVER_ADDRESS=127.0.0.1",
                    "NKM_SERVER_PORT=" + std::to_string(server_->port()), "NKM_TIMEOUT_MS=3000"},
                   false, c.to_standard_output ? piped : "");
    ASSERT_TRUE(nkm.started());
    for (int i = 0; i < 500 && FileSize(written) <= 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(FileSize(written), 0) << "the stream never started";
    server_->Freeze();
    nkm.Signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto second = std::chrono::steady_clock::now();
    nkm.Signal(SIGINT);
    const NkmRun run = nkm.Wait(10000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
    server_->Thaw();
    EXPECT_EQ(run.killed_by, SIGINT) << "exit code " << run.exit_code << ": " << run.err;
    EXPECT_LT(seconds, 1.5) << "not after the 3-s time-out";
    EXPECT_NE(run.err.find("a second signal ended nkm at once; " + c.note), std::string::npos)
        << run.err;
    std::remove(written.c_str());
  }
}

}  // namespace
}  // namespace nkm::tool::test
