// A crate server process for one test: started on an ephemeral loopback port,
// its start-up line read for the port, its log kept in a file the test can
// search, stopped with SIGTERM at the end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "ctl/wire_client.h"

namespace nkm::test {

class ServerProcess {
 public:
  // Starts the server with these extra arguments (after "--port 0").
  explicit ServerProcess(std::vector<std::string> arguments = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  const std::string& startup_line() const { return startup_line_; }

  // Sends the signal and waits for the exit; the exit status as waitpid gives
  // it, or -1 when it did not end within the time-out.
  int Stop(int signal_number, int timeout_ms = 5000);

  // The log so far (stderr of the server).
  std::string Log() const;
  // True when a log line containing `text` appears within the time-out.
  bool WaitForLog(const std::string& text, int timeout_ms = 3000) const;

  // A client connected and past Hello in that role; fails the test if not.
  void Connect(wire::WireClient& client, wire::ClientRole role) const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string startup_line_;
  std::string log_path_;
};

// The path of a built program next to the server (nkm-crate-ctl).
std::string ProgramPath(const std::string& name);

// Runs a program to its end; its exit code and what it wrote to stdout and
// stderr together.
int RunProgram(const std::vector<std::string>& argv, std::string& output);

}  // namespace nkm::test
