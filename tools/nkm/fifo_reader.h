// A capture file that is a FIFO blocks its open until a reader comes, and a
// blocked open neither looks at a stop signal nor lets the module go. So nkm
// waits for the reader before it opens the module, polling, saying so on a
// terminal, and ending the wait at a signal at once.
#pragma once

#include <string>

namespace nkm::tool {

class FifoReader {
 public:
  // Returns at once when `path` is no FIFO; else when a reader has opened it.
  // Throws a ToolError with 128 and the signal's number when SIGINT or
  // SIGTERM ends the wait. `tell` shows the wait on a terminal.
  FifoReader(const std::string& path, bool tell);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

 private:
  // A write end held open, so that the reader sees no end of file between
  // the wait and the capture writer's own open.
  int fd_ = -1;
};

}  // namespace nkm::tool
