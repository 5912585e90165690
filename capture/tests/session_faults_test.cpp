// Sessions meeting the crate system's faults, injected through the server's
// control connection, and outputs that fail: each shows in the summary where
// it fell and in the result, and the file holds whole words.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "session_fixture.h"

namespace nkm::capture_test {
namespace {

using nlohmann::json;

class FaultsTest : public ServerSessionTest {
 protected:
  // 100000 words/s in packets of 5000 words.
  void Stream(NKMC_Session* session) {
    UseModule(session, 100000);
    ASSERT_EQ(NKMC_SetPacket(session, 5000, 0), NKMC_OK);
  }
};

TEST_F(FaultsTest, ADroppedWordFailsTheCheckAtItsPositionAndStopsTheSession) {
  Control(R"({"command":"drop_word","after":12345})");
  Session session;
  Stream(session);
  ASSERT_EQ(NKMC_SetWords(session, 50000), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << "a fault is an end, not an error";
  const NKMC_Summary summary = session.Summary();
  EXPECT_EQ(summary.End, NKMC_END_STOPPED_AT_FAULT);
  EXPECT_EQ(summary.CheckFailures, 1u);
  EXPECT_EQ(summary.WordsLost, 1u);
  EXPECT_EQ(summary.Words, 15000u) << "the packet that held the fault is recorded whole";
  uint64_t words[2] = {};
  uint64_t lost[2] = {};
  ASSERT_EQ(NKMC_GetPlaces(session, NKMC_PLACES_CHECK_FAILURES, words, lost, 2), 1);
  EXPECT_EQ(words[0], 12345u);
  EXPECT_EQ(lost[0], 1u);
  EXPECT_EQ(NKMC_GetPlaces(session, NKMC_PLACES_CLIENT_BEHIND, nullptr, nullptr, 0), 0);
  EXPECT_EQ(session.Json()["end"], "stopped at fault");
}

TEST_F(FaultsTest, OnErrorContinueRecordsOnPastEachFault) {
  Control(R"({"command":"drop_word","after":12345})");
  Control(R"({"command":"corrupt_word","after":12400})");
  Control(R"({"command":"corrupt_word","after":30000})");
  const std::string file = folder_.File("continue.raw");
  Session session;
  Stream(session);
  ASSERT_EQ(NKMC_SetWords(session, 50000), NKMC_OK);
  ASSERT_EQ(NKMC_SetOnError(session, NKMC_ON_ERROR_CONTINUE), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, file.c_str(), "raw"), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  // The dropped word shifts every later one down by one place; the second
  // fault of the packet 10000..14999 is named as well as its first.
  const std::string text = session.Text();
  EXPECT_NE(text.find("data-check failures 3 at words 12345 (1 lost), 12399, 29999\n"
                      "  words lost          1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("words               50000 of 50000\n"), std::string::npos) << text;
  EXPECT_EQ(RawWords(file).size(), 50000u);
  EXPECT_EQ(session.Summary().End, NKMC_END_COMPLETE);
}

TEST_F(FaultsTest, AStallLongerThanTheTimeOutGivesAShortPacket) {
  Control(R"({"command":"stall","ms":1500,"after":20000})");
  Session session;
  UseModule(session, 100000);
  ASSERT_EQ(NKMC_SetPacket(session, 5000, 400), NKMC_OK);
  ASSERT_EQ(NKMC_SetWords(session, 50000), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  const json summary = session.Json();
  EXPECT_EQ(summary["end"], "stopped at fault");
  EXPECT_EQ(summary["short_packet_positions"], json::array({20000}));
  EXPECT_EQ(summary["check_failures"], 0) << "a stall loses nothing";
  EXPECT_EQ(summary["words"], 20000);
  uint64_t words[1] = {};
  EXPECT_EQ(NKMC_GetPlaces(session, NKMC_PLACES_SHORT_PACKETS, words, nullptr, 1), 1);
  EXPECT_EQ(words[0], 20000u);
}

TEST_F(FaultsTest, AKilledServerEndsTheSessionWithAModuleError) {
  const std::string file = folder_.File("killed.raw");
  Session session;
  Stream(session);
  ASSERT_EQ(NKMC_SetSeconds(session, 60), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, file.c_str(), nullptr), NKMC_OK);
  ASSERT_EQ(NKMC_Start(session), NKMC_OK) << session.Error();
  NKMC_Progress progress{};
  for (int i = 0; i < 1000 && progress.Words == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(NKMC_GetProgress(session, &progress), NKMC_OK);
  }
  ASSERT_GT(progress.Words, 0u) << "the stream never started";
  server_->Kill();
  EXPECT_EQ(NKMC_Wait(session, 30000), NKMC_ERR_MODULE);
  EXPECT_EQ(NKMC_ModuleResult(session), NKM7_ERR_CONNECTION_LOST);
  EXPECT_EQ(session.Error().rfind("receiving: NKM7_ERR_CONNECTION_LOST (-7): ", 0), 0u)
      << session.Error();
  EXPECT_EQ(session.Summary().End, NKMC_END_ERROR);
  EXPECT_EQ(RawWords(file).size(), session.Summary().Words) << "the file is finished";
}

TEST_F(FaultsTest, AFullDeviceEndsTheSessionAtItsFirstPacket) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const char* format : {"raw", "csv", "vcd", "sr"}) {
    SCOPED_TRACE(format);
    Session session;
    UseModule(session, 1000);
    ASSERT_EQ(NKMC_SetSeconds(session, 20), NKMC_OK);
    ASSERT_EQ(NKMC_SetOutput(session, "/dev/full", format), NKMC_OK);
    const auto started = std::chrono::steady_clock::now();
    const int32_t result = NKMC_Run(session);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result, NKMC_ERR_WRITE);
    // An sr file keeps its first chunk in memory until it is full or ends.
    if (std::string(format) != "sr") {
      EXPECT_LT(seconds, 10.0);
      EXPECT_EQ(session.Json()["packets"], 1);
    }
    EXPECT_EQ(session.Error(), "cannot write capture file '/dev/full': No space left on device");
    EXPECT_EQ(session.Summary().End, NKMC_END_ERROR);
  }
}

// A FIFO whose reader goes away ends the session as a filter ends: its own
// code and end, no write error, and no SIGPIPE for the program.
TEST_F(FaultsTest, AReaderThatGoesAwayEndsTheSessionAsOutputClosed) {
  const std::string fifo = folder_.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // SIGPIPE at its default: the session's own thread holds it, so that the
  // write fails with EPIPE and the program goes on.
  struct sigaction fatal {};
  struct sigaction before {};
  fatal.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &fatal, &before), 0);
  Session session;
  UseModule(session, 100000);
  ASSERT_EQ(NKMC_SetContinuous(session, 1), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, fifo.c_str(), "raw"), NKMC_OK);
  ASSERT_EQ(NKMC_Start(session), NKMC_OK) << session.Error();
  char some[4096];
  for (int i = 0; i < 500 && ::read(reader, some, sizeof some) <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(reader);
  EXPECT_EQ(NKMC_Wait(session, 30000), NKMC_ERR_OUTPUT_CLOSED);
  EXPECT_EQ(session.Summary().End, NKMC_END_OUTPUT_CLOSED);
  EXPECT_EQ(session.Json()["end"], "output closed");
  ::sigaction(SIGPIPE, &before, nullptr);
}

// The first packet read and the reader gone: the second packet finds no
// reader, and no third is waited for.
TEST_F(FaultsTest, NoPacketIsWaitedForAfterTheReaderWentAway) {
  const std::string fifo = folder_.File("slow");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Session session;
  UseModule(session, 100);
  ASSERT_EQ(NKMC_SetPacket(session, 100, 0), NKMC_OK);
  ASSERT_EQ(NKMC_SetSeconds(session, 30), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, fifo.c_str(), "raw"), NKMC_OK);
  ASSERT_EQ(NKMC_Start(session), NKMC_OK) << session.Error();
  char first[8];
  ssize_t got = 0;
  for (int i = 0; i < 1000 && got <= 0; ++i) {
    got = ::read(reader, first, sizeof first);
    if (got <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(got, 8) << "the first packet";
  ::close(reader);
  EXPECT_EQ(NKMC_Wait(session, 20000), NKMC_ERR_OUTPUT_CLOSED);
  EXPECT_EQ(session.Summary().Packets, 2u)
      << "the first, read, and the second, which found no reader";
}

// Sleeps once, for twice the words the module library's ring holds at the
// session's rate, so that it overflows even when the library's reader is
// itself held back on a busy machine.
void SleepOnce(void* user, const NKMC_Progress* progress) {
  auto* slept = static_cast<bool*>(user);
  if (*slept || progress->Words == 0) return;
  *slept = true;
  std::this_thread::sleep_for(std::chrono::seconds(4));
}

// A session whose thread does not receive for a while: the ring of 2^22
// words overflows in the module library, the server loses nothing, and the
// summary says the client fell behind, not only that words were lost.
TEST_F(FaultsTest, AClientThatFellBehindIsToldApartFromWordsLost) {
  bool slept = false;
  Session session;
  UseModule(session, 2000000);
  ASSERT_EQ(NKMC_SetSeconds(session, 4), NKMC_OK);
  ASSERT_EQ(NKMC_SetOnError(session, NKMC_ON_ERROR_CONTINUE), NKMC_OK);
  ASSERT_EQ(NKMC_SetProgress(session, SleepOnce, &slept, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  const NKMC_Summary summary = session.Summary();
  ASSERT_GE(summary.ClientBehind, 1u) << session.Text();
  EXPECT_GE(summary.CheckFailures, summary.ClientBehind);
  std::vector<uint64_t> words(summary.ClientBehind);
  std::vector<uint64_t> lost(summary.ClientBehind);
  ASSERT_EQ(NKMC_GetPlaces(session, NKMC_PLACES_CLIENT_BEHIND, words.data(), lost.data(),
                           static_cast<int32_t>(words.size())),
            static_cast<int32_t>(summary.ClientBehind));
  EXPECT_GT(lost[0], 0u);
  EXPECT_LE(lost[0], summary.WordsLost);
  const json json_summary = session.Json();
  EXPECT_EQ(json_summary["client_behind"][0], words[0]);
  EXPECT_NE(session.Text().find("  the client fell behind at word " + std::to_string(words[0])),
            std::string::npos)
      << session.Text();
}

}  // namespace
}  // namespace nkm::capture_test
