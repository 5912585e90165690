#include "standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "exit_codes.h"
#include "tool_error.h"

namespace nkm::tool {

namespace {

// The system's text for an errno value; std::strerror may share one buffer
// between threads.
std::string ErrorText(int error_number) {
  return std::generic_category().message(error_number);
}

[[noreturn]] void FailOut(int error_number) {
  if (error_number == EPIPE) throw ToolError(kExitOutputClosed, "");
  throw ToolError(kExitLibrary, "writing standard output: " + ErrorText(error_number));
}

}  // namespace

void WriteOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      FailOut(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string CloseStandardOutput() {
  // Standard output closed by the caller (nkm list >&-) is no error of
  // nkm's, and a close that a signal interrupts has closed all the same.
  if (::close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR) {
    return "closing standard output: " + ErrorText(errno);
  }
  return "";
}

}  // namespace nkm::tool
