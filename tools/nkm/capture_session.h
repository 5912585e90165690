// A capture session of the capture library, owned: made at construction,
// stopped and freed when it goes. A refused setting or a failed start throws
// a ToolError with the library's own text and nkm's exit code for it.
#pragma once

#include <cstdint>
#include <string>

#include "nkmcapture.h"

namespace nkm::tool {

class CaptureSession {
 public:
  CaptureSession();
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  NKMC_Session* get() const { return session_; }
  // Throws a ToolError when a setting's `result` is an error.
  void Set(int32_t result) const;
  // Starts the session on its own thread; throws a ToolError when it cannot.
  void Start() const;
  // Waits for the end; the result NKMC_Run would have given.
  int32_t Wait() const;

  NKMC_Summary Summary() const;
  std::string SummaryText() const;
  std::string SummaryJson() const;
  std::string ErrorText() const;

 private:
  NKMC_Session* session_ = nullptr;
};

// The exit code nkm ends with when the library refused to start with `result`.
int StartErrorExitCode(int32_t result, int32_t module_result);

}  // namespace nkm::tool
