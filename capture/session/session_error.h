// An error that ends a session's start: the C ABI's result code and the one
// line its error text gives.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace nkm::session {

class SessionError : public std::runtime_error {
 public:
  SessionError(int32_t result, const std::string& message)
      : std::runtime_error(message), result_(result) {}
  int32_t result() const { return result_; }

 private:
  int32_t result_;
};

}  // namespace nkm::session
