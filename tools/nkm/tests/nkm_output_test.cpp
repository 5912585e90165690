// nkm's output at its edges: written as it comes, a full device failing the
// command at once, and a reader that goes away ending it quietly with the
// module closed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "nkm_fixture.h"

namespace nkm::tool::test {
namespace {

using Clock = std::chrono::steady_clock;

long FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// Seconds until `done` holds, polled every 5 ms, or -1 after `limit` seconds.
template <typename Done>
double SecondsUntil(Done done, double limit) {
  const auto start = Clock::now();
  for (;;) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (done()) return seconds;
    if (seconds > limit) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A FIFO in the test's temporary folder and its read end, opened first (or
// when the test says) so that nkm's open of the write end finds a reader.
class Fifo {
 public:
  explicit Fifo(bool with_reader = true) : path_(TempPath("fifo")) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    if (with_reader) OpenReadEnd();
  }
  void OpenReadEnd() {
    if (made_) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Fifo() {
    CloseReadEnd();
    std::remove(path_.c_str());
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::string& path() const { return path_; }
  bool ok() const { return fd_ >= 0; }
  // Reads until `size` bytes came or `limit` seconds passed; what came.
  std::string Read(std::size_t size, double limit) {
    std::string got;
    SecondsUntil(
        [&] {
          char buffer[4096];
          const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, size - got.size()));
          if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
          return got.size() >= size;
        },
        limit);
    return got;
  }
  void CloseReadEnd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  bool made_ = false;
  int fd_ = -1;
};

// The one line each command gives when standard output is a full device,
// the help and the version included: none of them may end with 0 in silence.
TEST_F(NkmTest, AFullStandardOutputFailsEveryCommandWithOneLine) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  StartServer();
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"list", "--json"},
      {"port"},
      {"port", "--every", "10", "--count", "3", "--json"},
      {"marks"},
      {"marks", "--json"},
      {"stream", "--rate", "1000", "--words", "10", "--json"},
      {"--help"},
      {"stream", "--help"},
      {"--version"},
  };
  for (const auto& command : commands) {
    NkmProcess nkm(command, Environment(), false, "/dev/full");
    const NkmRun run = nkm.Wait();
    EXPECT_EQ(run.exit_code, 3) << command[0] << " " << command.back() << ": " << run.err;
    EXPECT_EQ(run.err, "nkm: writing standard output: No space left on device\n")
        << command[0] << " " << command.back();
  }
}

// A capture file on a full device fails at its first packet, not at the end.
TEST_F(NkmTest, AFullCaptureDeviceStopsTheStreamAtItsFirstPacket) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  StartServer();
  for (const std::string format : {"raw", "csv", "vcd"}) {
    const NkmRun run = Nkm({"stream", "--rate", "1000", "--seconds", "20", "--format", format, "-o",
                            "/dev/full", "--json"});
    EXPECT_EQ(run.exit_code, 3) << format << ": " << run.err;
    EXPECT_LT(run.seconds, 3.0) << format;
    const nlohmann::json summary = JsonOf(run.out);
    EXPECT_EQ(summary["end"], "error") << format;
    EXPECT_EQ(summary["error"], "cannot write capture file '/dev/full': No space left on device")
        << format;
    EXPECT_EQ(summary["packets"], 1) << format;
  }
}

// `nkm stream -o - | head -c 100`, the capture file a FIFO whose reader
// leaves, and the commands that print for ever: each ends at once with the
// status of a SIGPIPE, says nothing, and leaves the module closed.
TEST_F(NkmTest, AReaderThatGoesAwayEndsTheCommandQuietlyWithTheModuleClosed) {
  StartServer();
  struct Case {
    std::vector<std::string> arguments;  // FIFO: the capture file is the FIFO
    bool fifo_is_capture_file;
  };
  const std::vector<Case> cases = {
      {{"stream", "--rate", "100000", "--seconds", "30", "-o", "-"}, false},
      {{"stream", "--rate", "100000", "--seconds", "30", "--format", "csv"}, true},
      {{"stream", "--rate", "100000", "--seconds", "30", "--format", "sr", "-o", "-"}, false},
      // A triggered capture's windows: to the pipe, and to the FIFO, with no
      // index beside it.
      {{"stream", "--rate", "100000", "--trigger", "in3=r", "--repeat", "0", "-o", "-"}, false},
      {{"stream", "--rate", "100000", "--trigger", "in3=r", "--repeat", "0", "--format", "csv"},
       true},
      {{"port", "--every", "10"}, false},
      {{"marks", "--watch", "--json"}, false},
  };
  for (const Case& c : cases) {
    Fifo fifo;
    ASSERT_TRUE(fifo.ok());
    std::vector<std::string> arguments = c.arguments;
    if (c.fifo_is_capture_file) arguments.insert(arguments.end(), {"-o", fifo.path()});
    NkmProcess nkm(arguments, Environment(), false, c.fifo_is_capture_file ? "" : fifo.path());
    std::string line;
    for (const std::string& argument : arguments) line += argument + " ";
    EXPECT_EQ(fifo.Read(100, 10).size(), 100u) << line;
    fifo.CloseReadEnd();
    const NkmRun run = nkm.Wait(5000);
    EXPECT_EQ(run.exit_code, 141) << line << ": " << run.err;
    EXPECT_EQ(run.err, "") << line;
    EXPECT_LT(run.seconds, 4.0) << line;
    const NkmRun after = Nkm({"port"});
    EXPECT_EQ(after.exit_code, 0) << line;
    EXPECT_EQ(after.err, "") << line << ": the module is no longer held";
    EXPECT_NE(::access((fifo.path() + ".events").c_str(), F_OK), 0) << line;
  }
}

// The packet whose write finds the reader gone is the last one waited for:
// at 100 words/s in packets of 100 a further packet would keep nkm a second
// longer, and a slower stream or larger packets for minutes.
TEST_F(NkmTest, NoPacketIsWaitedForAfterTheReaderWentAway) {
  StartServer();
  Fifo fifo;
  ASSERT_TRUE(fifo.ok());
  NkmProcess nkm(
      {"stream", "--rate", "100", "--packet", "100", "--seconds", "30", "-o", "-", "--json"},
      Environment(), false, fifo.path());
  EXPECT_EQ(fifo.Read(8, 10).size(), 8u) << "the first packet";
  fifo.CloseReadEnd();
  const NkmRun run = nkm.Wait(10000);
  EXPECT_EQ(run.exit_code, 141) << run.err;
  const nlohmann::json summary = JsonOf(run.err);
  EXPECT_EQ(summary["packets"], 2) << "the first, read, and the second, which found no reader";
}

// A packet reaches a FIFO as soon as it is in, and a plain file within
// 100 ms of it: at 1000 words/s both see words within a second, long before
// a buffer of any size fills, and a killed nkm leaves what it had.
TEST_F(NkmTest, WordsReachTheirFileOrPipeAsTheyCome) {
  StartServer();
  {
    Fifo fifo;
    ASSERT_TRUE(fifo.ok());
    NkmProcess nkm({"stream", "--rate", "1000", "--seconds", "20", "-o", fifo.path()},
                   Environment());
    const auto start = Clock::now();
    EXPECT_EQ(fifo.Read(8 * 50, 5).size(), 8u * 50) << "the first packet, 50 words";
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.5);
    nkm.Signal(SIGTERM);
    EXPECT_EQ(nkm.Wait(5000).exit_code, 143);
  }
  const std::string file = TempPath("as-it-comes.csv");
  NkmProcess nkm({"stream", "--rate", "1000", "--seconds", "20", "-o", file}, Environment());
  const double first = SecondsUntil([&] { return FileSize(file) > 100; }, 5);
  EXPECT_GE(first, 0) << "nothing in the file after 5 s";
  EXPECT_LT(first, 1.5);
  const long before = FileSize(file);
  EXPECT_GE(SecondsUntil([&] { return FileSize(file) > before; }, 1), 0) << "the file grows";
  nkm.Signal(SIGKILL);
  nkm.Wait(5000);
  const std::string text = ReadFile(file);
  EXPECT_EQ(text.rfind("index,data,mark,", 0), 0u);
  EXPECT_EQ(text.back(), '\n') << "whole lines, as each packet is written whole";
  std::remove(file.c_str());
}

// A FIFO no one reads yet: nkm waits for its reader before it opens the
// module, says so on a terminal, and a signal ends the wait at once; a
// reader that comes gets the words from the first.
TEST_F(NkmTest, AFifoWithoutAReaderIsWaitedForWithTheModuleFree) {
  StartServer();
  for (const int signal_number : {SIGTERM, SIGINT}) {
    Fifo fifo(false);
    NkmProcess nkm({"stream", "--rate", "1000", "--words", "100", "-o", fifo.path()}, Environment(),
                   signal_number == SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const NkmRun port = Nkm({"port"});
    EXPECT_EQ(port.exit_code, 0) << port.err;
    EXPECT_EQ(port.err, "") << "the module is not held during the wait";
    const auto signalled = Clock::now();
    nkm.Signal(signal_number);
    const NkmRun run = nkm.Wait(5000);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - signalled).count(), 1.0);
    EXPECT_EQ(run.exit_code, 128 + signal_number) << run.err;
    EXPECT_NE(run.err.find(std::string("stopped by ") +
                           (signal_number == SIGTERM ? "SIGTERM" : "SIGINT") +
                           " while waiting for a reader of '" + fifo.path() + "'"),
              std::string::npos)
        << run.err;
    const bool told = run.err.find("waiting for a reader of the FIFO") != std::string::npos;
    EXPECT_EQ(told, signal_number == SIGTERM) << "said on a terminal only: " << run.err;
  }
  Fifo fifo(false);
  NkmProcess nkm({"stream", "--rate", "10000", "--words", "1000", "-o", fifo.path()},
                 Environment());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fifo.OpenReadEnd();
  const std::string words = fifo.Read(8 * 1000, 10);
  ASSERT_EQ(words.size(), 8u * 1000);
  uint32_t first[2];
  std::memcpy(first, words.data(), sizeof first);
  EXPECT_EQ(first[0], 0u) << "from the stream's first word";
  EXPECT_EQ(nkm.Wait(5000).exit_code, 0);
}

// nkm with standard output and standard error one file, as `> FILE 2>&1`
// (or `-o FILE 2>FILE`) makes them; its exit code, or -1.
int RunIntoOneFile(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::string& file) {
  std::vector<std::string> texts{NKM_TOOL_PATH};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> settings = environment;
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(126);
    for (std::string& setting : settings) ::putenv(setting.data());
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Messages written to standard error at its own offset would land over an
// archive written at offsets that offset never reaches: an sr capture into
// the file standard error writes to is refused before a word is streamed,
// and says why in that file. Other formats are written in order there.
TEST_F(NkmTest, AnSrCaptureIntoTheFileOfStandardErrorIsRefusedAtTheStart) {
  StartServer();
  const std::string file = TempPath("one-file.sr");
  for (const std::string& output : {std::string("-"), file}) {
    const int code = RunIntoOneFile(
        {"stream", "--rate", "10000", "--words", "1000", "--format", "sr", "-o", output},
        Environment(), file);
    EXPECT_EQ(code, 2) << output;
    const std::string text = ReadFile(file);
    EXPECT_NE(text.find("is also standard error, whose messages would land over the archive"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("PK"), std::string::npos) << "nothing of an archive written";
  }
  const std::string raw = TempPath("one-file.raw");
  EXPECT_EQ(RunIntoOneFile({"stream", "--rate", "10000", "--words", "1000", "-o", "-"},
                           Environment(), raw),
            0);
  EXPECT_GE(FileSize(raw), 8 * 1000);
  std::remove(file.c_str());
  std::remove(raw.c_str());
}

}  // namespace
}  // namespace nkm::tool::test
