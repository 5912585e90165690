// Where a triggered, split or saved capture puts its files, words fed: none
// beside a device, a second file that cannot be made ending the session with
// the files kept named, names of any bytes escaped in the JSON, and the
// GTKWave save file beside a vcd. Devices are reached through links in the
// test's own folder, so that a file made by mistake beside one lands there.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "session_fixture.h"

namespace nkm::capture_test {
namespace {

using nlohmann::json;

std::vector<std::string> NamesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A session at 1000 words/s given `set`, begun and fed 20000 counter words
// (in3 rises every 16) unless the start is refused; the start's result.
int32_t Record(NKMC_Session* session, const std::function<void(NKMC_Session*)>& set) {
  EXPECT_EQ(NKMC_SetRate(session, 1000), NKMC_OK);
  set(session);
  const int32_t begun = NKMC_Begin(session);
  if (begun != NKMC_OK) return begun;
  const FedWords words = CounterWords(0, 20000);
  for (std::size_t at = 0; at < 20000; at += 1000) {
    if (NKMC_Feed(session, words.data.data() + at, words.marks.data() + at, 1000) != NKMC_OK) break;
  }
  return NKMC_End(session);
}

TEST(Outputs, ADeviceGetsNoFileBesideItNorNumberedFiles) {
  if (::access("/dev/null", W_OK) != 0 || ::access("/dev/full", W_OK) != 0) {
    GTEST_SKIP() << "no /dev/null or /dev/full";
  }
  struct Case {
    std::string link;  // to /dev/null, or to /dev/full for a name with "full"
    std::function<void(NKMC_Session*)> set;
    int32_t result;
    std::string error;
  };
  const auto trigger = [](uint64_t repeat) {
    return [repeat](NKMC_Session* s) { NKMC_SetTrigger(s, "in3=r", 2, 2, repeat, 0); };
  };
  const std::vector<Case> cases = {
      // The windows go to the device; their index would be a file beside it.
      {"sink.raw", trigger(2), NKMC_OK, ""},
      {"sink.csv", trigger(2), NKMC_OK, ""},
      // A full device fails at the first window, with no index made.
      {"full.raw", trigger(2), NKMC_ERR_WRITE, "cannot write capture file '"},
      {"sink.sr", trigger(2), NKMC_ERR_USAGE, "a triggered vcd, sr or h5 capture"},
      {"sink.vcd", trigger(0), NKMC_ERR_USAGE, "a triggered vcd, sr or h5 capture"},
      {"sink.raw", [](NKMC_Session* s) { NKMC_SetSplit(s, 10000, 0, 0); }, NKMC_ERR_USAGE,
       "numbered files need a file name, not - or a device"},
      {"sink.vcd", [](NKMC_Session* s) { NKMC_SetGtkw(s, 1); }, NKMC_ERR_USAGE,
       "a GTKWave save file needs a vcd file with a name, not - or a device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + ": " + c.error);
    ScratchFolder scratch;
    const std::string folder = std::filesystem::path(scratch.File("x")).parent_path().string();
    const std::string link = scratch.File(c.link);
    const bool full = c.link.find("full") != std::string::npos;
    ASSERT_EQ(::symlink(full ? "/dev/full" : "/dev/null", link.c_str()), 0);
    Session session;
    const int32_t result = Record(session, [&](NKMC_Session* s) {
      NKMC_SetOutput(s, link.c_str(), nullptr);
      c.set(s);
    });
    EXPECT_EQ(result, c.result) << session.Error();
    if (c.result == NKMC_OK) {
      EXPECT_EQ(session.Json()["trigger"]["events"], 2);
    } else {
      EXPECT_NE(session.Error().find(c.error), std::string::npos) << session.Error();
    }
    EXPECT_EQ(NamesIn(folder), std::vector<std::string>{c.link});
  }
}

// The second file cannot be made (a folder has its name): the session ends,
// and the summary names the files made and still there, none that failed.
TEST(Outputs, ASplitCaptureNamesOnlyTheFilesItMadeAndKept) {
  struct Case {
    uint64_t keep;
    json first_kept, last_kept;
  };
  const Case cases[] = {
      {0, "ring-0001.raw", "ring-0001.raw"},
      // The ring removed the first for the second, which then failed.
      {1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep);
    ScratchFolder folder;
    ASSERT_EQ(::mkdir(folder.File("ring-0002.raw").c_str(), 0700), 0);
    const std::string path = folder.File("ring.raw");
    Session session;
    EXPECT_EQ(Record(session,
                     [&](NKMC_Session* s) {
                       NKMC_SetOutput(s, path.c_str(), nullptr);
                       NKMC_SetSplit(s, 5000, 0, c.keep);
                     }),
              NKMC_ERR_WRITE);
    const json summary = session.Json();
    EXPECT_EQ(summary["end"], "error");
    EXPECT_EQ(summary["files"]["written"], 1);
    const auto in_folder = [&](const json& name) {
      return name.is_null() ? name : json(folder.File(name.get<std::string>()));
    };
    EXPECT_EQ(summary["files"]["first_kept"], in_folder(c.first_kept));
    EXPECT_EQ(summary["files"]["last_kept"], in_folder(c.last_kept));
  }
}

// File names are bytes; JSON is UTF-8. A byte that is no part of a UTF-8
// character is \xHH in the JSON, in every mode and in an error naming it.
TEST(Outputs, AFileNameThatIsNotUtf8IsEscapedInTheJson) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  struct Name {
    std::string bytes;
    std::string escaped;  // as the JSON has it
  };
  const Name names[] = {
      {"bad\xff", "bad\\xFF"},
      {"\xc3\xbc-ok-\xc3", "\xc3\xbc-ok-\\xC3"},  // a whole character stays, a cut one not
      {"over\xc0\xaf", "over\\xC0\\xAF"},         // an overlong '/'
  };
  for (const Name& n : names) {
    SCOPED_TRACE(n.escaped);
    ScratchFolder folder;
    const std::string file = folder.File(n.bytes + ".raw");
    const std::string escaped = folder.File(n.escaped);
    ASSERT_EQ(::symlink("/dev/full", folder.File(n.bytes).c_str()), 0);
    struct Mode {
      std::function<void(NKMC_Session*)> set;
      int32_t result;
      json::json_pointer where;
      std::string value;
    };
    const std::vector<Mode> modes = {
        {[&](NKMC_Session* s) {
           NKMC_SetOutput(s, file.c_str(), nullptr);
           NKMC_SetSplit(s, 10000, 0, 0);
         },
         NKMC_OK, json::json_pointer("/files/last_kept"), escaped + "-0002.raw"},
        {[&](NKMC_Session* s) {
           NKMC_SetOutput(s, file.c_str(), nullptr);
           NKMC_SetTrigger(s, "in3=r", 1, 1, 1, 0);
         },
         NKMC_OK, json::json_pointer("/trigger/event_list/0/file"), escaped + ".raw"},
        {[&](NKMC_Session* s) {
           NKMC_SetOutput(s, file.c_str(), "vcd");
           NKMC_SetTrigger(s, "in3=r", 1, 1, 2, 0);
         },
         NKMC_OK, json::json_pointer("/trigger/event_list/1/file"), escaped + "-0002.raw"},
        {[&](NKMC_Session* s) { NKMC_SetOutput(s, folder.File(n.bytes).c_str(), "raw"); },
         NKMC_ERR_WRITE, json::json_pointer("/error"),
         "cannot write capture file '" + escaped + "': No space left on device"},
    };
    for (const Mode& m : modes) {
      SCOPED_TRACE(m.where.to_string());
      Session session;
      EXPECT_EQ(Record(session, m.set), m.result) << session.Error();
      const json summary = session.Json();
      ASSERT_TRUE(summary.contains(m.where)) << summary.dump();
      EXPECT_EQ(summary[m.where], m.value);
    }
  }
}

// One save file beside a vcd capture, for its numbered files too.
TEST(Outputs, AGtkwSaveFileIsWrittenBesideTheVcd) {
  ScratchFolder folder;
  const std::string path = folder.File("wave.vcd");
  Session session;
  EXPECT_EQ(Record(session,
                   [&](NKMC_Session* s) {
                     NKMC_SetOutput(s, path.c_str(), nullptr);
                     NKMC_SetSplit(s, 10000, 0, 0);
                     NKMC_SetGtkw(s, 1);
                   }),
            NKMC_OK)
      << session.Error();
  const std::string save = ReadWholeFile(folder.File("wave.gtkw"));
  EXPECT_NE(save.find("data[31:0]"), std::string::npos) << save;
  EXPECT_TRUE(std::filesystem::exists(folder.File("wave-0002.vcd")));
}

int FeedToAClosedStandardOutput();

// Words fed to standard output, a pipe whose reader went away, in a program
// that leaves SIGPIPE at its default: the session ends as output closed and
// the program goes on, with no SIGPIPE left to end it later.
int FeedToAClosedPipe() {
  std::fflush(stdout);
  // Standard output comes back before the exit, whose flush must not meet the pipe.
  const int kept = ::dup(STDOUT_FILENO);
  const int result = FeedToAClosedStandardOutput();
  if (kept < 0 || ::dup2(kept, STDOUT_FILENO) < 0) return 14;
  return result;
}

int FeedToAClosedStandardOutput() {
  int ends[2];
  if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) return 10;
  ::close(ends[0]);
  ::close(ends[1]);
  ::signal(SIGPIPE, SIG_DFL);
  NKMC_Session* session = nullptr;
  if (NKMC_New(&session) != NKMC_OK || NKMC_SetRate(session, 1000) != NKMC_OK ||
      NKMC_SetOutput(session, "-", "raw") != NKMC_OK || NKMC_Begin(session) != NKMC_OK) {
    return 11;
  }
  const FedWords words = CounterWords(0, 1000);
  const int32_t fed = NKMC_Feed(session, words.data.data(), words.marks.data(), 1000);
  const int32_t ended = NKMC_End(session);
  NKMC_Free(session);
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE) == 1) return 12;
  return fed == NKMC_ERR_OUTPUT_CLOSED && ended == NKMC_ERR_OUTPUT_CLOSED ? 0 : 13;
}

TEST(OutputsDeathTest, AReaderThatLeftEndsTheSessionNotTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(FeedToAClosedPipe()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace nkm::capture_test
