/*
 * Spawns the crate server as a child process, reads its port from the first line it prints on
 * stdout, and sends its stderr to a temporary file that tests search as the log. pid_ decides what
 * may still be done: above 0 there is a child to signal and reap, while at -1 Stop and the
 * destructor leave it alone. RunProgram takes the same spawning steps for a program that ends by
 * itself, but collects its output through a pipe.
 */
#include "server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace nkm::test {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers lead into the strings of `arguments`, which must outlive the spawn call; the
// closing null is how posix_spawn finds the end.
std::vector<char*> ArgvOf(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reads one line from `fd` within the time-out.
std::string ReadLine(int fd, int timeout_ms) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Worked out anew for each byte, so a line that trickles in cannot stretch the deadline; a
    // negative value would make poll wait without limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) != 1) break;
    char c;
    // One byte at a time, so nothing past the newline is taken. End of file ends the loop like the
    // deadline does, and the caller gets what came so far.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

}  // namespace

std::string ProgramPath(const std::string& name) {
  return std::string(NKM_TEST_PROGRAM_DIR) + "/" + name;
}

ServerProcess::ServerProcess(std::vector<std::string> arguments) {
  char log_template[] = "/tmp/nkm-crate-server-log-XXXXXX";
  const int log_fd = ::mkstemp(log_template);
  EXPECT_GE(log_fd, 0);
  log_path_ = log_template;
  int out[2];
  EXPECT_EQ(::pipe(out), 0);

  std::vector<std::string> all = {ProgramPath("nkm-crate-server"), "--port", "0"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto argv = ArgvOf(all);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's write end must go as well: were it kept, a server that dies at once would give no
  // end of file, and ReadLine would wait its full 10 seconds.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(log_fd);
  if (spawned != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << argv[0];
    pid_ = -1;
    return;
  }
  startup_line_ = ReadLine(out[0], 10000);
  ::close(out[0]);
  std::smatch match;
  if (std::regex_search(startup_line_, match, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
    port_ = static_cast<uint16_t>(std::stoi(match[1]));
  } else {
    ADD_FAILURE() << "no start-up line, got \"" << startup_line_ << "\", log: " << Log();
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    // A test that called Stop itself has left pid_ at -1, so its exit status is not judged again
    // here.
    const int status = Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the server did not exit cleanly on SIGTERM (status " << status << "), log:\n"
        << Log();
  }
  ::unlink(log_path_.c_str());
}

int ServerProcess::Stop(int signal_number, int timeout_ms) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      port_ = 0;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  port_ = 0;
  return -1;
}

std::string ServerProcess::Log() const {
  std::ifstream in(log_path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ServerProcess::WaitForLog(const std::string& text, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    // The log is searched from its start, so a line written before the call counts too, and a
    // time-out of 0 still gets one look.
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return false;
}

void ServerProcess::Connect(wire::WireClient& client, wire::ClientRole role) const {
  std::string error;
  // A failed ASSERT returns from this function only; the calling test goes on.
  ASSERT_TRUE(client.ConnectAs(role, "127.0.0.1", port_, 5000, error)) << error;
}

int RunProgram(const std::vector<std::string>& arguments, std::string& output) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto argv = ArgvOf(arguments);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return -1;
  }
  // Read to end of file before waitpid: a program that writes more than the pipe holds blocks
  // until it is read, and waiting for it first would never end. The text is added to what `output`
  // already holds.
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) output.append(chunk, chunk + n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace nkm::test
