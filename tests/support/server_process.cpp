/*
 * Runs a server child from spawn to reaping: Start creates a temporary folder, spawns the process
 * with its log and port file there and polls for the port, which the control calls then use. A
 * pid_ above 0 marks a child not yet reaped, and the methods that signal it check that first. The
 * log can still be read after Stop or Kill, because the folder is removed by the next Start or the
 * destructor. The free functions find the port, run other programs to their end and pick a port.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <dirent.h>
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
#include <iterator>
#include <sstream>
#include <thread>

#include "control_connection.h"
#include "nkmapi.h"

extern char** environ;

namespace nkm::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartUpTimeoutMs = 10000;

// The pointers lead into `arguments`, which must therefore outlive the spawn call. The null at the
// end is how the spawned program's argv is terminated.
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
    // poll gets the time that is left, not the whole time-out, so bytes that trickle in cannot
    // stretch the wait.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) != 1) break;
    char c;
    // One byte at a time, so nothing after the newline is taken from the pipe. At end of file or
    // time-out the partial line is returned.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// Whether every thread of the process is in the stopped state, by the state
// field of each /proc/PID/task/TID/stat (after the parenthesised name).
bool AllThreadsStopped(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool stopped = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name may contain parentheses itself, so the search runs from the end: in "42 (a) b) T 1"
    // the last ')' is followed by a space and then the state, two characters on.
    const std::size_t name_end = stat.rfind(')');
    // A thread that ended after readdir listed it has no stat to read; it is skipped, not taken
    // for a running one.
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) continue;
    if (stat[name_end + 2] != 'T') {
      stopped = false;
      break;
    }
  }
  ::closedir(dir);
  return stopped;
}

}  // namespace

std::string ProgramPath(const std::string& name) {
  return std::string(NKM_TEST_PROGRAM_DIR) + "/" + name;
}

ServerProcess::ServerProcess(std::vector<std::string> arguments, std::vector<std::string> launcher)
    : arguments_(std::move(arguments)), launcher_(std::move(launcher)) {}

bool ServerProcess::Start() {
  if (pid_ > 0) Stop(SIGTERM);
  RemoveFiles();
  startup_line_.clear();
  error_.clear();
  port_ = 0;
  char folder_template[] = "/tmp/nkm-crate-server-XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) {
    error_ = "cannot create a folder for the server's files";
    return false;
  }
  folder_ = folder_template;
  const int log_fd =
      ::open((folder_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) {
    error_ = "cannot create the log file";
    return false;
  }
  int out[2];
  // Close-on-exec keeps the original descriptors out of the child; the copies made by the adddup2
  // actions below lose the flag and become its stdout and stderr.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(log_fd);
    error_ = "pipe failed";
    return false;
  }

  const std::string port_file = folder_ + "/port";
  std::vector<std::string> all = launcher_;
  all.insert(all.end(), {ProgramPath("nkm-crate-server"), "--port", "0", "--port-file", port_file});
  all.insert(all.end(), arguments_.begin(), arguments_.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
  const auto argv = ArgvOf(all);
  // posix_spawnp searches PATH when argv[0] has no slash, as with a launcher's bare name; a
  // ProgramPath result has one and is used as it stands.
  const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(log_fd);
  if (spawned != 0) {
    ::close(out[0]);
    error_ = std::string("cannot start ") + argv[0];
    // A failed spawn leaves pid_ unspecified, and a later Stop would signal whatever process that
    // number named.
    pid_ = -1;
    return false;
  }
  port_ = WaitForPortFile(port_file, pid_, kStartUpTimeoutMs, error_);
  // Printed before the port file is written, so it is there by now.
  if (port_ != 0) startup_line_ = ReadLine(out[0], kStartUpTimeoutMs);
  ::close(out[0]);
  if (port_ == 0) error_ += "; its log: " + Log();
  // On failure here pid_ stays set, so the next Start or the destructor still ends and reaps the
  // child.
  return port_ != 0;
}

void ServerProcess::ExportPort() const {
  ::setenv("NKM_SERVER_PORT", std::to_string(port_).c_str(), 1);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop(SIGTERM);
  RemoveFiles();
}

void ServerProcess::RemoveFiles() {
  // With an empty folder_ the paths below would be /log and /port in the root directory.
  if (folder_.empty()) return;
  for (const char* name : {"/log", "/port"}) ::unlink((folder_ + name).c_str());
  ::rmdir(folder_.c_str());
  folder_.clear();
}

int ServerProcess::Stop(int signal_number, int timeout_ms) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal_number);
  // A frozen server takes the signal only once it runs again. Only one this
  // helper froze gets SIGCONT: a SIGCONT discards a pending SIGSTOP, such as
  // the one LeakSanitizer's tracer sends the exiting server to suspend its
  // threads, and the tracer then waits for a stop that never comes.
  if (frozen_) ::kill(pid_, SIGCONT);
  frozen_ = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (Clock::now() < deadline) {
    // Polled with WNOHANG because a blocking waitpid has no time-out. The status is the raw word:
    // exit code 3 comes back as 768, to be read with WEXITSTATUS.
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
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  frozen_ = true;
  // Each of the server's threads stops as it next runs: until the last one
  // has, a request sent now may still be answered.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!AllThreadsStopped(pid_) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ServerProcess::Thaw() {
  if (pid_ > 0 && frozen_) ::kill(pid_, SIGCONT);
  frozen_ = false;
}

std::string ServerProcess::Log() const {
  std::ifstream in(folder_ + "/log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ServerProcess::WaitForLog(const std::string& text, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The log is read at least once, even with a time-out of 0, and from its start, so text logged
  // before the call matches too.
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
  // A status of NKM_OK does not prove that the reply's text parsed, hence the second check.
  if (Control(R"({"command": "status"})", &answer) != NKM_OK || !answer.is_object()) {
    return nlohmann::json::object();
  }
  return answer;
}

uint16_t WaitForPortFile(const std::string& path, pid_t pid, int timeout_ms, std::string& error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::ifstream in(path);
    unsigned port = 0;
    // The server renames the file into place whole: once it opens, the port is in it.
    if (in && in >> port && port >= 1 && port <= 65535) return static_cast<uint16_t>(port);
    // Reached with a number out of range, such as 70000, which the cast would have narrowed to
    // 4464. A failed extraction also fails `in`, so the loop goes on as for a missing file.
    if (in) {
      error = "the port file " + path + " holds no port";
      return 0;
    }
    siginfo_t ended{};
    // WNOWAIT leaves the exit status for a later waitpid, such as Stop's. With WNOHANG, waitid
    // also returns 0 while the child runs, so the zeroed si_pid tells the two cases apart.
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == pid) {
      error = "the server ended before it wrote " + path;
      return 0;
    }
    if (Clock::now() >= deadline) {
      error =
          "the server wrote no port file " + path + " within " + std::to_string(timeout_ms) + " ms";
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads to end of file before waiting, since a child blocked on a full pipe would not exit. Text
// is appended to `output`, which is not cleared first. The result is -1 when the spawn fails or a
// signal ends the child. posix_spawn does not search PATH, so the first argument must be a path.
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

// Binding with sin_port zero makes the kernel choose a free port, which getsockname reads back in
// network byte order.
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
