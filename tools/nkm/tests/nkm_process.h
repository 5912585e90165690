// The built nkm as a child process, its standard output and standard error
// kept apart in files, for tests that check what it prints and how it ends.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nkm::tool::test {

struct NkmRun {
  // The exit code, or -1 when a signal ended it (then in killed_by) or when
  // it did not end within the time-out and had to be killed.
  int exit_code = -1;
  int killed_by = 0;
  double seconds = 0;  // from start to end
  std::string out;
  std::string err;
};

class NkmProcess {
 public:
  // Starts nkm with these arguments; `environment` entries ("NAME=value")
  // replace or add to the test's own environment. With `stderr_terminal` its
  // standard error is a pseudo-terminal, as at the bench, and Wait returns
  // what that terminal showed. With `stdout_path` its standard output is
  // that file, device or FIFO, and Wait returns no standard output.
  NkmProcess(const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment = {}, bool stderr_terminal = false,
             const std::string& stdout_path = "");
  ~NkmProcess();
  NkmProcess(const NkmProcess&) = delete;
  NkmProcess& operator=(const NkmProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void Signal(int signal_number);
  NkmRun Wait(int timeout_ms = 30000);

 private:
  pid_t pid_ = -1;
  bool out_kept_ = true;  // standard output is the test's own file, read back at the end
  std::string out_path_;
  std::string err_path_;
  double started_at_ = 0;
  int terminal_ = -1;        // the pseudo-terminal's controlling side
  int terminal_child_ = -1;  // its other side, kept open so no read of it fails
  std::string terminal_text_;
  void DrainTerminal();
};

// Runs nkm to its end.
NkmRun RunNkm(const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {}, int timeout_ms = 30000);

std::string ReadFile(const std::string& path);
// A fresh path under the test's temporary folder.
std::string TempPath(const std::string& name);

}  // namespace nkm::tool::test
