/*
 * Runs nkm as a child process and gathers what it wrote and how it ended. The constructor builds
 * the argument and environment lists and spawns the child with its output sent to files or, for
 * standard error, to a pseudo-terminal; Wait polls for the end and fills an NkmRun. A pid_ above
 * zero means a child not yet reaped, and Signal, Wait and the destructor all act on that.
 */
#include "nkm_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace nkm::tool::test {

namespace {

// Steady clock, so a change of the system time can't stretch or cut a time-out.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Inherited entries named in `changes` are left out before the changes are appended: HOME=/a with
// the change HOME=/b leaves just HOME=/b.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> all;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& change : changes) {
      replaced = replaced || change.substr(0, change.find('=')) == name;
    }
    if (!replaced) all.push_back(text);
  }
  all.insert(all.end(), changes.begin(), changes.end());
  return all;
}

// The pointers lead into the strings of `texts`, which must stay alive and unaltered while they
// are used. The null at the end is how posix_spawn finds the end of a list.
std::vector<char*> PointersOf(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

// A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process id keeps parallel test processes apart and the counter keeps calls apart, so the
// same name asked for twice gives two paths.
std::string TempPath(const std::string& name) {
  static std::atomic<int> next{0};
  return "/tmp/nkm-tool-test-" + std::to_string(::getpid()) + "-" + std::to_string(next++) + "-" +
         name;
}

NkmProcess::NkmProcess(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, bool stderr_terminal,
                       const std::string& stdout_path)
    : out_kept_(stdout_path.empty()),
      out_path_(out_kept_ ? TempPath("out") : stdout_path),
      err_path_(TempPath("err")) {
  std::string terminal_name;
  if (stderr_terminal) {
    // Non-blocking, so that DrainTerminal returns once nothing is left to read.
    terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (terminal_ >= 0 && ::grantpt(terminal_) == 0 && ::unlockpt(terminal_) == 0) {
      terminal_name = ::ptsname(terminal_);
      terminal_child_ = ::open(terminal_name.c_str(), O_RDWR | O_NOCTTY);
    }
    // pid_ is still -1 here, so started() is false and Wait reports that nkm did not start.
    if (terminal_child_ < 0) return;
  }
  std::vector<std::string> argv_texts{NKM_TOOL_PATH};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = EnvironmentWith(environment);
  const auto argv = PointersOf(argv_texts);
  const auto envp = PointersOf(env_texts);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // A path given by the caller is opened without O_CREAT, so it must already exist.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                   out_kept_ ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY, 0600);
  if (stderr_terminal) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, terminal_name.c_str(),
                                     O_RDWR | O_NOCTTY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  started_at_ = Now();
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

NkmProcess::~NkmProcess() {
  // True only if Wait never reaped the child; the kill and waitpid leave no process or zombie
  // behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_kept_) std::remove(out_path_.c_str());
  std::remove(err_path_.c_str());
  if (terminal_child_ >= 0) ::close(terminal_child_);
  if (terminal_ >= 0) ::close(terminal_);
}

// Wait calls this at every poll, since a full terminal buffer would block the child's writes.
void NkmProcess::DrainTerminal() {
  if (terminal_ < 0) return;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(terminal_, buffer, sizeof buffer)) > 0) {
    terminal_text_.append(buffer, static_cast<std::size_t>(got));
  }
}

void NkmProcess::Signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

NkmRun NkmProcess::Wait(int timeout_ms) {
  NkmRun run;
  if (pid_ <= 0) {
    run.err = "nkm did not start";
    return run;
  }
  const double deadline = Now() + timeout_ms / 1000.0;
  int status = 0;
  bool ended = false;
  // waitpid comes before the deadline test, so a child that has already ended is reaped even with
  // a time-out of 0.
  while (!(ended = ::waitpid(pid_, &status, WNOHANG) == pid_) && Now() < deadline) {
    DrainTerminal();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Picks up what the child wrote between the last poll and its end.
  DrainTerminal();
  run.seconds = Now() - started_at_;
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  } else if (WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.killed_by = WTERMSIG(status);
  }
  // The reaped id may be reused by the system, so Signal and the destructor must no longer act on
  // it.
  pid_ = -1;
  if (out_kept_) run.out = ReadFile(out_path_);
  run.err = terminal_ >= 0 ? terminal_text_ : ReadFile(err_path_);
  return run;
}

NkmRun RunNkm(const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment, int timeout_ms) {
  // The temporary lives until the return value is made, so its files are read before its
  // destructor removes them.
  return NkmProcess(arguments, environment).Wait(timeout_ms);
}

}  // namespace nkm::tool::test
