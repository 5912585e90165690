#include "fifo_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <thread>

#include "exit_codes.h"
#include "stop_signal.h"
#include "tool_error.h"

namespace nkm::tool {

namespace {

constexpr std::chrono::milliseconds kPollEvery{20};

bool IsFifo(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

}  // namespace

FifoReader::FifoReader(const std::string& path, bool tell) {
  if (path.empty() || path == "-" || !IsFifo(path)) return;
  bool told = false;
  // A non-blocking open of a FIFO's write end fails with ENXIO while no
  // reader has it open, and succeeds once one has.
  while ((fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO) {
    if (const int signal_number = StopSignal(); signal_number != 0) {
      throw ToolError(kExitSignalBase + signal_number,
                      std::string("stopped by ") + StopSignalName(signal_number) +
                          " while waiting for a reader of '" + path + "'");
    }
    if (tell && !told) {
      std::cerr << "nkm: waiting for a reader of the FIFO '" << path << "'\n" << std::flush;
      told = true;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  // Any other failure is left to the capture writer's open, which names it.
}

FifoReader::~FifoReader() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nkm::tool
