// A nkm-crate-server child process on an ephemeral loopback port, for the
// tests and the benchmarks: started with "--port 0 --port-file", the port
// read from that file, its log (stderr) kept in a file that can be searched, faults
// injected over a control connection of its own, stopped with SIGTERM when the
// object goes. Reports through error() and return values only, so programs
// without a test framework can use it too.
//
// Spawned, not a QProcess: under ThreadSanitizer QProcess's start hides the
// starting thread's later lock operations from the tool, and every lock a
// window's thread takes in the device libraries then reads as a race.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nkm::test {

class ServerProcess {
 public:
  // A server with these extra arguments (after "--port 0 --port-file"), not yet started. A
  // launcher runs the server as its last argument, found on PATH
  // ({"prlimit", "--nofile=64:64", "--"} for a lower descriptor limit).
  explicit ServerProcess(std::vector<std::string> arguments = {},
                         std::vector<std::string> launcher = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server and waits for its port file; one still running is
  // stopped first, so after Kill it starts again, on a new port with a new
  // log. False, with port() 0 and error() saying why, when it did not come up.
  bool Start();
  // Sets NKM_SERVER_PORT to the port: the device libraries' next Init, in
  // this process and in the children it starts, reaches this server.
  void ExportPort() const;

  uint16_t port() const { return port_; }
  const std::string& startup_line() const { return startup_line_; }
  const std::string& error() const { return error_; }
  // True while the process has not been stopped or killed.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends the signal and waits for the exit; the exit status as waitpid gives
  // it, or -1 when it did not end within the time-out (it is then killed).
  int Stop(int signal_number, int timeout_ms = 5000);

  // SIGKILL: the server dies without closing anything itself.
  void Kill();
  // SIGSTOP and SIGCONT: a server that holds its connections and says
  // nothing; Freeze returns once every thread of it has stopped.
  void Freeze();
  void Thaw();

  // The log so far (stderr of the server).
  std::string Log() const;
  // True when a log line containing `text` appears within the time-out.
  bool WaitForLog(const std::string& text, int timeout_ms = 3000) const;

  // Sends one control request on a ControlConnection of its own; returns
  // what ControlConnection::Send does.
  int32_t Control(const std::string& request, nlohmann::json* answer = nullptr) const;
  // The answer of the control command "status" (crates with their modules'
  // holders, connected clients, armed faults); an empty object when there is
  // none.
  nlohmann::json Status() const;

 private:
  std::vector<std::string> arguments_;
  std::vector<std::string> launcher_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  // Set by Freeze until Thaw or Stop: only then is a SIGCONT sent.
  bool frozen_ = false;
  std::string startup_line_;
  std::string error_;
  // Holds the log and the port file while the server runs.
  std::string folder_;

  void RemoveFiles();
};

// The port a server started with "--port-file PATH" wrote to PATH, once the
// file is there: the one way the tests and benchmarks find a server. 0, with
// `error` saying why, when the process `pid` ended first or no file came
// within the time-out. The process is not reaped.
uint16_t WaitForPortFile(const std::string& path, pid_t pid, int timeout_ms, std::string& error);

// The path of a built program next to the server (nkm-crate-server,
// nkm-crate-ctl).
std::string ProgramPath(const std::string& name);

// Runs a program to its end; its exit code and what it wrote to stdout and
// stderr together.
int RunProgram(const std::vector<std::string>& argv, std::string& output);

// A loopback port nothing listens on: a socket bound and closed again.
uint16_t UnusedPort();

}  // namespace nkm::test
