// A nkm-crate-server child process on an ephemeral loopback port, for the
// libraries' tests and benchmarks. It is stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nkm::libs_test {

class ServerProcess {
 public:
  // Starts the server with `--port 0` and the extra arguments and waits for its
  // start-up line. On failure port() is 0 and error() says why.
  explicit ServerProcess(const std::vector<std::string>& arguments = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

  // SIGKILL: the server dies without closing anything itself.
  void Kill();

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

// The path of the server program under test.
const char* ServerProgram();

// A loopback port nothing listens on: a socket bound and closed again.
uint16_t UnusedPort();

}  // namespace nkm::libs_test
