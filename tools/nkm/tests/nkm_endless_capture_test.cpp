// nkm stream without an end (--continuous, --seconds 0) and split into
// numbered files (--split-words, --split-seconds, --keep), and the sr file
// written as the stream comes: what a kill or a second signal leaves of it.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "capture_folder.h"
#include "nkm_fixture.h"
#include "zip_entries.h"

namespace nkm::tool::test {
namespace {

using json = nlohmann::json;

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::string Numbered(const std::string& stem, uint64_t number, const std::string& extension) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "-%04llu", static_cast<unsigned long long>(number));
  return stem + digits + extension;
}

// Fails the test unless the raw words are the counter's from `first` on:
// data words that count up by one and the marks' counter with them.
void ExpectCounterWords(const std::string& raw, uint64_t first, const std::string& what) {
  ASSERT_EQ(raw.size() % 8, 0u) << what;
  for (std::size_t i = 0; i < raw.size() / 8; ++i) {
    uint32_t pair[2];
    std::memcpy(pair, raw.data() + 8 * i, sizeof pair);
    const uint64_t index = first + i;
    if (pair[0] != static_cast<uint32_t>(index) ||
        (pair[1] & NKM7_MARK_COUNTER_MASK) != (index & NKM7_MARK_COUNTER_MASK)) {
      ADD_FAILURE() << what << " word " << i << " (stream word " << index << ") reads " << pair[0]
                    << ", " << pair[1];
      return;
    }
  }
}

// The same for the samples of an sr file's logic entries, in order: 4 data
// bytes and a flags byte each. Returns the samples found.
uint64_t ExpectCounterSamples(const std::map<std::string, std::string>& entries) {
  uint64_t index = 0;
  for (int chunk = 1; entries.count("logic-1-" + std::to_string(chunk)) > 0; ++chunk) {
    const std::string& samples = entries.at("logic-1-" + std::to_string(chunk));
    EXPECT_EQ(samples.size() % 5, 0u);
    for (std::size_t at = 0; at + 5 <= samples.size(); at += 5, ++index) {
      uint32_t word = 0;
      std::memcpy(&word, samples.data() + at, 4);
      if (word != static_cast<uint32_t>(index)) {
        ADD_FAILURE() << "chunk " << chunk << " sample " << at / 5 << " reads " << word << ", not "
                      << index;
        return index;
      }
    }
  }
  return index;
}

void WaitFor(const std::string& path, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!Exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Either form of "until a signal", a ring of four files of 30000 words: the
// kept files follow on from one another and from the removed ones, word for
// word, and the signal is the capture's normal end.
TEST_F(NkmTest, AContinuousCaptureRotatesARingWhoseFilesJoinWithNoWordLostOrDoubled) {
  StartServer();
  for (const std::vector<std::string>& until_signal :
       {std::vector<std::string>{"--continuous"}, std::vector<std::string>{"--seconds", "0"}}) {
    SCOPED_TRACE(until_signal.front());
    CaptureFolder folder;
    std::vector<std::string> arguments = {
        "stream", "--rate", "200000", "--split-words",        "30000",
        "--keep", "4",      "-o",     folder.File("run.raw"), "--json"};
    arguments.insert(arguments.end(), until_signal.begin(), until_signal.end());
    NkmProcess nkm(arguments, Environment());
    ASSERT_TRUE(nkm.started());
    WaitFor(folder.File("run-0007.raw"), 20);
    nkm.Signal(SIGINT);
    const NkmRun run = nkm.Wait(10000);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json summary = JsonOf(run.out);
    EXPECT_EQ(summary["end"], "interrupted");
    EXPECT_TRUE(summary["words_asked"].is_null());
    EXPECT_EQ(summary["check_failures"], 0);
    const uint64_t words = summary["words"].get<uint64_t>();
    const uint64_t files = summary["files"]["written"].get<uint64_t>();
    ASSERT_GE(files, 7u);
    EXPECT_EQ(files, (words + 29999) / 30000);
    EXPECT_EQ(summary["files"]["first_kept"], folder.File(Numbered("run", files - 3, ".raw")));
    EXPECT_EQ(summary["files"]["last_kept"], folder.File(Numbered("run", files, ".raw")));
    std::vector<std::string> kept;
    for (uint64_t number = files - 3; number <= files; ++number) {
      kept.push_back(Numbered("run", number, ".raw"));
    }
    EXPECT_EQ(folder.Names(), kept) << "the ring holds the newest four and nothing else";
    for (uint64_t number = files - 3; number <= files; ++number) {
      const std::string raw = ReadFile(folder.File(Numbered("run", number, ".raw")));
      const uint64_t first = (number - 1) * 30000;
      EXPECT_EQ(raw.size(), 8 * std::min<uint64_t>(30000, words - first)) << number;
      ExpectCounterWords(raw, first, Numbered("run", number, ".raw"));
    }
  }
}

TEST_F(NkmTest, SplitSecondsCountsStreamTimeInWords) {
  StartServer();
  CaptureFolder folder;
  const NkmRun run = Nkm({"stream", "--rate", "100000", "--words", "100000", "--split-seconds",
                          "0.25", "-o", folder.File("quarter.raw"), "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(JsonOf(run.out)["files"]["written"], 4);
  ASSERT_EQ(folder.Names().size(), 4u);
  for (uint64_t number = 1; number <= 4; ++number) {
    const std::string raw = ReadFile(folder.File(Numbered("quarter", number, ".raw")));
    EXPECT_EQ(raw.size(), 25000u * 8) << number;
    ExpectCounterWords(raw, (number - 1) * 25000, Numbered("quarter", number, ".raw"));
  }
}

TEST_F(NkmTest, RotationOptionsThatCannotWorkAreUsageErrors) {
  StartServer();
  CaptureFolder folder;
  const std::string file = folder.File("bad.raw");
  struct Case {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{"--words", "100", "--keep", "3", "-o", file}, "--keep: needs --split-words or"},
      {{"--words", "100", "--split-words", "10", "-o", "-"}, "numbered files need a file name"},
      {{"--words", "100", "--split-words", "10"}, "numbered files need a file name"},
      {{"--words", "100", "--split-words", "10", "--split-seconds", "1", "-o", file}, "excludes"},
      {{"--continuous", "--words", "100", "-o", file}, "excludes"},
      {{"--continuous", "--seconds", "3", "-o", file}, "excludes"},
      {{"--words", "100", "--split-words", "0", "-o", file}, "--split-words"},
      {{"--words", "100", "--split-words", "5", "--keep", "0", "-o", file}, "--keep"},
      {{"--seconds", "-1"}, "--seconds"},
      {{"--trigger", "in3=r", "--split-words", "10", "-o", file}, "do not go with --trigger"},
      {{"--words", "100", "--split-seconds", "0.000001", "-o", file}, "hold no word at this rate"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"stream", "--rate", "100000"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const NkmRun run = Nkm(arguments);
    EXPECT_EQ(run.exit_code, 2) << c.message << ": " << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_TRUE(folder.Names().empty() || folder.Names() == std::vector<std::string>{"bad-0001.raw"})
      << "a refused rotation writes no words";
}

// The sr file is a whole session after each chunk: a kill keeps every chunk
// written, where a file built only at the end had nothing.
TEST_F(NkmTest, AKilledSrCaptureKeepsEveryChunkWritten) {
  StartServer();
  CaptureFolder folder;
  const std::string file = folder.File("killed.sr");
  NkmProcess nkm({"stream", "--rate", "2000000", "--seconds", "60", "-o", file}, Environment());
  ASSERT_TRUE(nkm.started());
  WaitFor(file, 10);
  // Three chunks of 2^20 words at 2 M words/s, and time to spare.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  nkm.Signal(SIGKILL);
  const NkmRun run = nkm.Wait(5000);
  EXPECT_EQ(run.killed_by, SIGKILL);
  const auto entries = capture::test::ZipEntries(ReadFile(file));
  ASSERT_EQ(entries.count("metadata"), 1u) << "no whole session in the killed file";
  EXPECT_NE(entries.at("metadata").find("\nsamplerate=2000000\n"), std::string::npos);
  EXPECT_GE(ExpectCounterSamples(entries), 2u << 20);
}

// Words that count up by a large odd step, which deflate hardly packs, so
// that each sr entry is megabytes as with random words; yet each word is
// known from its place.
constexpr uint32_t kSpreadStep = 0x9E3779B9u;
constexpr const char* kSpreadCounterLayout = R"({"crates": [{"serial": "ONE-NKM7", "slots": [
  {"slot": 5, "port": {"pattern": "counter", "start": 0, "step": 2654435769}}]}]})";

// The samples of the entries logic-1-1, ... that follow on from the first,
// each word checked; how many there are.
uint64_t ExpectSpreadSamples(const std::map<std::string, std::string>& entries,
                             uint64_t first = 0) {
  uint64_t index = first;
  for (int chunk = 1; entries.count("logic-1-" + std::to_string(chunk)) > 0; ++chunk) {
    const std::string& samples = entries.at("logic-1-" + std::to_string(chunk));
    for (std::size_t at = 0; at + 5 <= samples.size(); at += 5, ++index) {
      uint32_t word = 0;
      std::memcpy(&word, samples.data() + at, 4);
      if (word != static_cast<uint32_t>(index * kSpreadStep)) {
        ADD_FAILURE() << "chunk " << chunk << " sample " << at / 5 << " reads " << word;
        return index - first;
      }
    }
  }
  return index - first;
}

int RunScript(const std::string& script, const std::vector<std::string>& environment,
              bool own_mounts);

// SIGKILL at 20 points spread over a capture of incompressible words, each
// once the file has grown past another 0.8 MB, so that the kills fall at
// every phase of an entry's writes: each file opens with every entry that
// was whole (all but the one being written and the one being deflated, at
// most), word for word.
TEST_F(NkmTest, AnSrCaptureKilledAtAnyMomentOpensWithEveryWholeEntry) {
  StartServer(kSpreadCounterLayout);
  constexpr int kKills = 20;
  constexpr double kEntryBytes = 5.0 * (1 << 20);
  int opened = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    CaptureFolder folder;
    const std::string file = folder.File("killed.sr");
    NkmProcess nkm({"stream", "--rate", "5000000", "--seconds", "60", "--on-error", "continue",
                    "--quiet", "-o", file},
                   Environment());
    ASSERT_TRUE(nkm.started());
    const long at = 500000 + 800000L * kill;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct stat status {};
    while ((::stat(file.c_str(), &status) != 0 || status.st_size < at) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    nkm.Signal(SIGKILL);
    EXPECT_EQ(nkm.Wait(5000).killed_by, SIGKILL);
    const std::string bytes = ReadFile(file);
    const auto entries = capture::test::ZipEntries(bytes);
    if (entries.count("metadata") == 0) {
      ADD_FAILURE() << "kill " << kill << " at " << bytes.size() << " bytes: no whole session";
      continue;
    }
    // Python's zipfile (every CRC) and sigrok-cli, where there are, open it too.
    EXPECT_EQ(RunScript("if command -v python3 >/dev/null; then python3 -c 'import sys, zipfile; "
                        "sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' \"$SR\" "
                        "|| exit 1; fi; if command -v sigrok-cli >/dev/null; then sigrok-cli -i "
                        "\"$SR\" --show >/dev/null 2>&1 || exit 1; fi",
                        {"SR=" + file}, false),
              0)
        << "kill " << kill << " at " << bytes.size() << " bytes";
    ++opened;
    const uint64_t samples = ExpectSpreadSamples(entries);
    EXPECT_EQ(samples % (1 << 20), 0u) << "whole entries only";
    EXPECT_GE(static_cast<double>(samples) * 5, static_cast<double>(bytes.size()) - 3 * kEntryBytes)
        << "kill " << kill << " at " << bytes.size() << " bytes";
  }
  std::printf("sr files killed %d, opened %d\n", kKills, opened);
}

// `script` run by sh, with $NKM the nkm under test; with `own_mounts` in a
// mount namespace of its own, where it may mount a small tmpfs that no other
// process sees. Its exit code, or -1; 77 where no such namespace can be had
// (not root, or no unshare).
int RunScript(const std::string& script, const std::vector<std::string>& environment,
              bool own_mounts) {
  std::vector<std::string> settings = environment;
  settings.push_back(std::string("NKM=") + NKM_TOOL_PATH);
  const pid_t child = ::fork();
  if (child == 0) {
    for (std::string& setting : settings) ::putenv(setting.data());
    if (!own_mounts) ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::execl("/usr/bin/unshare", "unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            script.c_str(), static_cast<char*>(nullptr));
    ::_exit(77);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A disk that fills: a 2 MiB tmpfs takes version, metadata and one entry of
// 2^18 samples (1.3 MB) at 200 000 words/s, then no second one. The file
// opens with that entry, and nkm says the disk is full; the last file of a
// split ring opens too, the earlier one whole.
TEST_F(NkmTest, AnSrCaptureOnAFullDiskOpensWithEveryWholeEntry) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs of its own needs root";
  StartServer(kSpreadCounterLayout);
  CaptureFolder folder;
  const std::string script =
      "set -u; full=$(mktemp -d); mount -t tmpfs -o size=2m nkm-full \"$full\" || exit 77\n"
      "\"$NKM\" stream --rate 200000 --seconds 20 --quiet -o \"$full/one.sr\" 2>\"$OUT/one.err\"\n"
      "echo $? >\"$OUT/one.code\"; cp \"$full/one.sr\" \"$OUT/\"; rm -f \"$full\"/*\n"
      "\"$NKM\" stream --rate 200000 --seconds 20 --split-words 300000 --keep 2 --quiet \\\n"
      "  -o \"$full/ring.sr\" 2>\"$OUT/ring.err\"\n"
      "echo $? >\"$OUT/ring.code\"; cp \"$full\"/ring-*.sr \"$OUT/\"; umount \"$full\"\n";
  std::vector<std::string> environment = Environment();
  environment.push_back("OUT=" + folder.path());
  const int code = RunScript(script, environment, true);
  if (code == 77) GTEST_SKIP() << "no mount namespace of its own here";
  ASSERT_EQ(code, 0);
  for (const std::string& run : {std::string("one"), std::string("ring")}) {
    EXPECT_EQ(ReadFile(folder.File(run + ".code")), "3\n") << run;
    EXPECT_NE(ReadFile(folder.File(run + ".err")).find("No space left on device"),
              std::string::npos)
        << ReadFile(folder.File(run + ".err"));
  }
  const auto one = capture::test::ZipEntries(ReadFile(folder.File("one.sr")));
  ASSERT_EQ(one.count("metadata"), 1u) << "the file on the full disk opens";
  EXPECT_EQ(ExpectSpreadSamples(one), 1u << 18) << "with the one entry that was whole";
  const auto first = capture::test::ZipEntries(ReadFile(folder.File("ring-0001.sr")));
  EXPECT_EQ(ExpectSpreadSamples(first), 300000u) << "the ring's first file, finished";
  const auto last = capture::test::ZipEntries(ReadFile(folder.File("ring-0002.sr")));
  ASSERT_EQ(last.count("metadata"), 1u) << "the ring's last file opens";
  EXPECT_EQ(ExpectSpreadSamples(last, 300000) % (1 << 18), 0u);
}

// A capture through a pipe gets its directory at its end: cut off there, it
// opens nowhere until nkm repair rebuilds it, in a new file or in itself,
// with every whole entry word for word. A file that opens is left alone, and
// one with no whole entry is refused and left as it was.
TEST_F(NkmTest, RepairGivesAPipedSrCutShortEveryWholeEntryBack) {
  StartServer(kSpreadCounterLayout);
  CaptureFolder folder;
  const std::string script =
      "cd \"$OUT\" && \"$NKM\" stream --rate 1000000 --words 3000000 --format sr --quiet -o - "
      "2>/dev/null | head -c 7000000 > cut.sr\n"
      "\"$NKM\" repair cut.sr -o whole.sr > whole.out 2>&1; echo $? > whole.code\n"
      "cp cut.sr before.sr; \"$NKM\" repair cut.sr > cut.out 2>&1; echo $? > cut.code\n"
      "\"$NKM\" repair cut.sr > again.out 2>&1; echo $? > again.code\n"
      "head -c 20 before.sr > none.sr; \"$NKM\" repair none.sr > none.out 2>&1\n"
      "echo $? > none.code; \"$NKM\" repair missing.sr > missing.out 2>&1; echo $? > "
      "missing.code\n";
  std::vector<std::string> environment = Environment();
  environment.push_back("OUT=" + folder.path());
  ASSERT_EQ(RunScript(script, environment, false), 0);
  const auto Text = [&](const std::string& name) { return ReadFile(folder.File(name)); };
  EXPECT_TRUE(capture::test::ZipEntries(Text("before.sr")).empty()) << "cut off, it opens nowhere";
  for (const std::string& name : {std::string("whole"), std::string("cut")}) {
    EXPECT_EQ(Text(name + ".code"), "0\n") << Text(name + ".out");
    const auto entries = capture::test::ZipEntries(Text(name + ".sr"));
    EXPECT_EQ(entries.count("metadata"), 1u) << name;
    EXPECT_EQ(ExpectSpreadSamples(entries), 1u << 20) << name << ": the one whole logic entry";
  }
  EXPECT_NE(Text("whole.out")
                .find("'whole.sr': the 3 whole entries of 'cut.sr', the last "
                      "'logic-1-1', and their directory;"),
            std::string::npos)
      << Text("whole.out");
  EXPECT_NE(Text("cut.out").find("'cut.sr': a directory rebuilt for its 3 whole entries"),
            std::string::npos)
      << Text("cut.out");
  EXPECT_EQ(Text("again.code"), "0\n");
  EXPECT_EQ(Text("again.out"), "'cut.sr' opens as it is (3 whole entries): left as it was\n");
  EXPECT_EQ(Text("none.code"), "2\n");
  EXPECT_NE(Text("none.out").find("holds no whole zip entry"), std::string::npos)
      << Text("none.out");
  EXPECT_EQ(Text("none.sr"), Text("before.sr").substr(0, 20)) << "left as it was";
  EXPECT_EQ(Text("missing.code"), "2\n");
  EXPECT_EQ(Text("missing.out"), "nkm: cannot open 'missing.sr': No such file or directory\n");
}

// A second signal right after the first, while the file is being finished:
// nothing temporary is left anywhere, the file opens with the words from the
// first on, and nkm says what it kept.
TEST_F(NkmTest, ASecondSignalWhileAnSrIsFinishedLeavesItReadableAndNoTemporaryFile) {
  StartServer();
  CaptureFolder folder;
  CaptureFolder temporary;
  const std::string file = folder.File("twice.sr");
  std::vector<std::string> environment = Environment();
  environment.push_back("TMPDIR=" + temporary.path());
  // A rate a sanitizer build keeps up with on two busy cores: a lost word
  // would end the stream before the signals.
  NkmProcess nkm({"stream", "--rate", "2000000", "--seconds", "60", "-o", file}, environment);
  ASSERT_TRUE(nkm.started());
  WaitFor(file, 10);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  nkm.Signal(SIGINT);
  nkm.Signal(SIGINT);
  const NkmRun run = nkm.Wait(10000);
  if (run.killed_by == SIGINT) {
    EXPECT_NE(run.err.find("a second signal ended nkm at once; '" + file +
                           "' keeps every entry of samples written and opens; no temporary "
                           "file is left"),
              std::string::npos)
        << run.err;
  } else {
    EXPECT_EQ(run.exit_code, 130) << run.err;
  }
  EXPECT_EQ(folder.Names(), std::vector<std::string>{"twice.sr"});
  EXPECT_TRUE(temporary.Names().empty());
  const auto entries = capture::test::ZipEntries(ReadFile(file));
  ASSERT_EQ(entries.count("metadata"), 1u) << run.err;
  EXPECT_GE(ExpectCounterSamples(entries), 1u << 20);
}

TEST_F(NkmTest, TheTerminalShowsAnSrFileBeingFinished) {
  StartServer();
  CaptureFolder folder;
  const std::string file = folder.File("shown.sr");
  NkmProcess nkm({"stream", "--rate", "2000000", "--words", "3000000", "-o", file}, Environment(),
                 true);
  ASSERT_TRUE(nkm.started());
  const NkmRun run = nkm.Wait(30000);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("finishing " + file), std::string::npos) << run.err;
  EXPECT_EQ(ExpectCounterSamples(capture::test::ZipEntries(ReadFile(file))), 3000000u);
}

}  // namespace
}  // namespace nkm::tool::test
