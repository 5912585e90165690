/*
 * Forks a crate server and learns its port from the line it prints. The constructor sends the
 * child's standard output into a pipe, reads until a whole line has come and takes the port from
 * it. A failure leaves port 0 and an error text. The destructor stops and reaps a child it still
 * owns.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace nkm::libs_test {

namespace {

constexpr int kStartUpTimeoutMs = 10000;
constexpr const char* kListeningOn = "listening on 127.0.0.1:";

}  // namespace

const char* ServerProgram() {
  return NKM_CRATE_SERVER_PATH;
}

ServerProcess::ServerProcess(const std::vector<std::string>& arguments) {
  int out[2];
  // Close-on-exec keeps the pipe out of other programs; the child's copy made by dup2 lacks the
  // flag and survives execv.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> words = {ServerProgram(), "--port", "0"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into words, which must not change until execv has used them.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    error_ = "fork failed";
    return;
  }
  std::string line;
  pollfd entry{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos) {
    if (::poll(&entry, 1, kStartUpTimeoutMs) <= 0) break;
    char buffer[256];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // Zero means the child ended without a full line; the parent has closed its own write end, so
    // end of file can arrive.
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const std::size_t at = line.find(kListeningOn);
  if (at == std::string::npos) {
    error_ = "no start-up line from the server: '" + line + "'";
    return;
  }
  port_ = static_cast<uint16_t>(std::atoi(line.c_str() + at + std::strlen(kListeningOn)));
  if (port_ == 0) error_ = "no port in the start-up line: '" + line + "'";
}

ServerProcess::~ServerProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

void ServerProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Keeps the destructor from signalling a process id that is already reaped and may belong to
  // another process.
  pid_ = -1;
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
  // bind chose a port because the address asked for 0, and getsockname wrote it back in network
  // byte order.
  return ntohs(address.sin_port);
}

}  // namespace nkm::libs_test
