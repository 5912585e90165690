// One error that ends a command: the exit code it ends with and the one line
// nkm prints for it on standard error.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace nkm::tool {

class ToolError : public std::runtime_error {
 public:
  ToolError(int exit_code, const std::string& message)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// "STEP: NAME (CODE): MESSAGE", with the libraries' own name and message of the code.
std::string CrateLibraryText(const std::string& step, int32_t result);
std::string ModuleLibraryText(const std::string& step, int32_t result);

// Throws a library error (exit code 3) when `result` is negative.
void CheckCrateResult(const std::string& step, int32_t result);
void CheckModuleResult(const std::string& step, int32_t result);

}  // namespace nkm::tool
