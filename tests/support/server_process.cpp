#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "control_connection.h"
#include "nkmapi.h"

extern char** environ;

namespace nkm::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartUpTimeoutMs = 10000;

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
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) != 1) break;
    char c;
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

ServerProcess::ServerProcess(std::vector<std::string> arguments, std::vector<std::string> launcher)
    : arguments_(std::move(arguments)), launcher_(std::move(launcher)) {}

bool ServerProcess::Start() {
  if (pid_ > 0) Stop(SIGTERM);
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
  log_path_.clear();
  startup_line_.clear();
  error_.clear();
  port_ = 0;
  char log_template[] = "/tmp/nkm-crate-server-log-XXXXXX";
  const int log_fd = ::mkostemp(log_template, O_CLOEXEC);
  if (log_fd < 0) {
    error_ = "cannot create the log file";
    return false;
  }
  log_path_ = log_template;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(log_fd);
    error_ = "pipe failed";
    return false;
  }

  std::vector<std::string> all = launcher_;
  all.insert(all.end(), {ProgramPath("nkm-crate-server"), "--port", "0"});
  all.insert(all.end(), arguments_.begin(), arguments_.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  const auto argv = ArgvOf(all);
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(log_fd);
  if (spawned != 0) {
    ::close(out[0]);
    error_ = std::string("cannot start ") + argv[0];
    pid_ = -1;
    return false;
  }
  startup_line_ = ReadLine(out[0], kStartUpTimeoutMs);
  ::close(out[0]);
  std::smatch match;
  if (std::regex_search(startup_line_, match, std::regex(R"(listening on \S+:(\d+))"))) {
    port_ = static_cast<uint16_t>(std::stoi(match[1]));
  }
  if (port_ == 0) error_ = "no start-up line, got \"" + startup_line_ + "\"";
  return port_ != 0;
}

void ServerProcess::ExportPort() const {
  ::setenv("NKM_SERVER_PORT", std::to_string(port_).c_str(), 1);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGTERM);
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

int ServerProcess::Stop(int signal_number, int timeout_ms) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  // A frozen server takes the signal only once it runs again.
  ::kill(pid_, SIGCONT);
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

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void ServerProcess::Freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void ServerProcess::Thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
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
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < deadline);
  return false;
}

int32_t ServerProcess::Control(const std::string& request, nlohmann::json* answer) const {
  return ControlConnection(port_).Send(request, answer);
}

nlohmann::json ServerProcess::Status() const {
  nlohmann::json answer;
  if (Control(R"({"command": "status"})", &answer) != NKM_OK || !answer.is_object()) {
    return nlohmann::json::object();
  }
  return answer;
}

int RunProgram(const std::vector<std::string>& arguments, std::string& output) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  const auto argv = ArgvOf(arguments);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return -1;
  }
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) output.append(chunk, chunk + n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace nkm::test
