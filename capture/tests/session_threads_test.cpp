// A session on its own thread: started, waited for, stopped from another
// thread or from a signal handler with its file finished and readable, its
// progress told and read from outside.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "session_fixture.h"
#include "zip_entries.h"

namespace nkm::capture_test {
namespace {

using capture::test::ZipEntries;

class ThreadsTest : public ServerSessionTest {
 protected:
  // Waits until the session recorded `words` words; false after 20 s.
  static bool Recorded(NKMC_Session* session, uint64_t words) {
    NKMC_Progress progress{};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      // An error ends the wait at once rather than after the 20 s.
      if (NKMC_GetProgress(session, &progress) != NKMC_OK) return false;
      // Progress moves on by whole packets and may jump past the number asked, so equality would
      // miss it.
      if (progress.Words >= words) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The samples of an sr file, every entry read by libzip.
  static uint64_t SrSamples(const std::string& path) {
    const auto entries = ZipEntries(ReadWholeFile(path));
    EXPECT_EQ(entries.count("metadata"), 1u) << path << " does not open";
    uint64_t samples = 0;
    for (const auto& [name, bytes] : entries) {
      // Counts 5 bytes a sample, as the sr files here hold 4 data bytes and a flags byte; the
      // values are not looked at.
      if (name.starts_with("logic-1-")) samples += bytes.size() / 5;
    }
    return samples;
  }
};

TEST_F(ThreadsTest, StartReturnsOnceRecordingAndWaitGivesTheEnd) {
  Session session;
  UseModule(session, 100000);
  ASSERT_EQ(NKMC_SetWords(session, 50000), NKMC_OK);
  ASSERT_EQ(NKMC_Start(session), NKMC_OK) << session.Error();
  // Once started, a session refuses a second start and changes to its settings, with the same
  // state error.
  EXPECT_EQ(NKMC_Start(session), NKMC_ERR_STATE);
  EXPECT_EQ(NKMC_SetWords(session, 10), NKMC_ERR_STATE);
  // 50000 words at 100000 a second take half a second, so a wait of 0 ms right after the start
  // must find the session running. The wait of -1 below has no time limit.
  EXPECT_EQ(NKMC_Wait(session, 0), NKMC_RUNNING) << "half a second of words";
  EXPECT_EQ(NKMC_Wait(session, -1), NKMC_OK);
  EXPECT_EQ(NKMC_Wait(session, 0), NKMC_OK) << "and again";
  EXPECT_EQ(session.Summary().Words, 50000u);
  EXPECT_EQ(NKMC_Stop(session, 0), NKMC_ERR_STATE) << "a session that ended is not stopped";
}

TEST_F(ThreadsTest, AStartThatFailsReturnsTheError) {
  Session session;
  UseModule(session, 1e12);
  EXPECT_EQ(NKMC_Start(session), NKMC_ERR_MODULE);
  EXPECT_EQ(NKMC_ModuleResult(session), NKM7_ERR_BAD_RATE);
  // The failed start stays the session's result, so a caller who only waits gets the same error.
  EXPECT_EQ(NKMC_Wait(session, 0), NKMC_ERR_MODULE);
}

// Another thread stops a session without a length: the stop is its end, and
// the sr file is finished and opens with every word the summary counts.
TEST_F(ThreadsTest, AStopFromAnotherThreadLeavesAFinishedFile) {
  const std::string path = folder_.File("stopped.sr");
  Session session;
  UseModule(session, 200000);
  ASSERT_EQ(NKMC_SetContinuous(session, 1), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
  // Starts as running, a value that NKMC_Run must replace before the check after the join can
  // pass.
  std::atomic<int32_t> result{NKMC_RUNNING};
  // NKMC_Run returns only at the session's end, so it needs a thread of its own while this one
  // watches and stops it.
  std::thread recorder([&] { result = NKMC_Run(session); });
  ASSERT_TRUE(Recorded(session, 100000));
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_EQ(NKMC_Stop(session, 0), NKMC_OK);
  recorder.join();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count(), 10);
  EXPECT_EQ(result, NKMC_OK);
  const NKMC_Summary summary = session.Summary();
  EXPECT_EQ(summary.End, NKMC_END_STOPPED);
  EXPECT_EQ(summary.Signal, 0);
  EXPECT_EQ(summary.Continuous, 1);
  // A session without a length reports the largest 64-bit number as the words asked.
  EXPECT_EQ(summary.WordsAsked, UINT64_MAX);
  EXPECT_EQ(SrSamples(path), summary.Words);
  EXPECT_EQ(session.Text().rfind("stream of NKM-0001 slot 3: stopped\n", 0), 0u) << session.Text();
}

// A signal handler is given no pointer of the caller's, so the session reaches it through this
// global. It must be set before the handler is installed.
std::atomic<NKMC_Session*> g_stopped{nullptr};

void StopOnSignal(int signal_number) {
  // Passes the signal's number on, which the summary then reports; a plain stop passes 0.
  NKMC_Stop(g_stopped.load(), signal_number);
}

// A signal handler stops a session recording on its own thread, which takes
// no signal itself: the summary names the signal, the file opens.
TEST_F(ThreadsTest, AStopFromASignalHandlerLeavesAFinishedFile) {
  const std::string path = folder_.File("signalled.sr");
  Session session;
  UseModule(session, 200000);
  ASSERT_EQ(NKMC_SetSeconds(session, 60), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
  g_stopped = session.get();
  struct sigaction action {};
  struct sigaction before {};
  action.sa_handler = StopOnSignal;
  ASSERT_EQ(::sigaction(SIGTERM, &action, &before), 0);
  ASSERT_EQ(NKMC_Start(session), NKMC_OK) << session.Error();
  ASSERT_TRUE(Recorded(session, 100000));
  // Sent only after 100000 words are recorded, so the file has content to finish when the stop
  // comes.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(NKMC_Wait(session, 30000), NKMC_OK);
  ::sigaction(SIGTERM, &before, nullptr);
  const NKMC_Summary summary = session.Summary();
  EXPECT_EQ(summary.End, NKMC_END_STOPPED);
  EXPECT_EQ(summary.Signal, SIGTERM);
  // 60 s at 200000 words a second would be 12000000 words, far more than are recorded before the
  // signal.
  EXPECT_LT(summary.Words, summary.WordsAsked);
  EXPECT_EQ(SrSamples(path), summary.Words);
  EXPECT_EQ(session.Json()["signal"], "SIGTERM");
  EXPECT_NE(session.Text().find(": interrupted by SIGTERM\n"), std::string::npos);
}

// What the progress callback saw. The counts are atomic but the file name is a plain string, so
// read it only when no callback can still run, here after NKMC_Run returned.
struct ProgressSeen {
  std::atomic<int> calls{0};
  std::atomic<int> finishing{0};
  std::atomic<uint64_t> last_words{0};
  std::string last_file;
};

void KeepProgress(void* user, const NKMC_Progress* progress) {
  auto* seen = static_cast<ProgressSeen*>(user);
  ++seen->calls;
  if (progress->Finishing != 0) ++seen->finishing;
  seen->last_words = progress->Words;
  seen->last_file = progress->File;
}

TEST_F(ThreadsTest, ProgressIsToldBetweenPacketsAndOnceFinishing) {
  const std::string path = folder_.File("progress.raw");
  ProgressSeen seen;
  Session session;
  UseModule(session, 100000);
  ASSERT_EQ(NKMC_SetPacket(session, 5000, 0), NKMC_OK);
  ASSERT_EQ(NKMC_SetWords(session, 50000), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
  // 50000 words in files of 20000 make three files, so the last progress names number 3.
  ASSERT_EQ(NKMC_SetSplit(session, 20000, 0, 0), NKMC_OK);
  ASSERT_EQ(NKMC_SetProgress(session, KeepProgress, &seen, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  // 50000 words in packets of 5000 are 10 calls, and the one marked as finishing makes 11.
  EXPECT_EQ(seen.calls, 11) << "after each of the 10 packets, then once finishing";
  EXPECT_EQ(seen.finishing, 1);
  EXPECT_EQ(seen.last_words, 50000u);
  EXPECT_EQ(seen.last_file, folder_.File("progress-0003.raw"));
  // Progress can still be read after the end, and then gives the final counts.
  NKMC_Progress progress{};
  ASSERT_EQ(NKMC_GetProgress(session, &progress), NKMC_OK);
  EXPECT_EQ(progress.Words, 50000u);
  EXPECT_EQ(progress.WordsAsked, 50000u);
}

// Freeing a session that records stops it and finishes its file first.
TEST_F(ThreadsTest, FreeingARecordingSessionFinishesItsFile) {
  const std::string path = folder_.File("freed.sr");
  // A bare handle, not the Session class, because freeing it at a chosen point is the step under
  // test.
  NKMC_Session* session = nullptr;
  ASSERT_EQ(NKMC_New(&session), NKMC_OK);
  UseModule(session, 200000);
  ASSERT_EQ(NKMC_SetContinuous(session, 1), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
  ASSERT_EQ(NKMC_Start(session), NKMC_OK);
  ASSERT_TRUE(Recorded(session, 50000));
  NKMC_Free(session);
  // Only a lower bound: recording goes on between the check and the free, and no summary is left
  // to compare with afterwards.
  EXPECT_GE(SrSamples(path), 50000u);
}

}  // namespace
}  // namespace nkm::capture_test
