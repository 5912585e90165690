// The system's text for an errno value; std::strerror may share one buffer
// between threads, the stream loop's and the progress line's.
#pragma once

#include <string>
#include <system_error>

namespace nkm::capture {

inline std::string ErrorText(int error_number) {
  return std::generic_category().message(error_number);
}

}  // namespace nkm::capture
