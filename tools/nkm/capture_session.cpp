#include "capture_session.h"

#include <new>
#include <vector>

#include "exit_codes.h"
#include "tool_error.h"

namespace nkm::tool {

namespace {

using TextFunction = int32_t (*)(NKMC_Session*, char*, size_t);

// The library's texts are measured first, as snprintf's are, then copied.
std::string TextOf(NKMC_Session* session, TextFunction text_of) {
  const int32_t length = text_of(session, nullptr, 0);
  if (length <= 0) return "";
  std::vector<char> text(static_cast<std::size_t>(length) + 1);
  text_of(session, text.data(), text.size());
  return {text.data(), static_cast<std::size_t>(length)};
}

}  // namespace

CaptureSession::CaptureSession() {
  const int32_t made = NKMC_New(&session_);
  if (made == NKMC_ERR_NO_MEMORY) throw std::bad_alloc();
  if (made < 0) {
    throw ToolError(kExitLibrary, std::string("making a capture session: ") +
                                      NKMC_ResultName(made) + ": " + NKMC_ResultMessage(made));
  }
}

CaptureSession::~CaptureSession() {
  NKMC_Free(session_);
}

void CaptureSession::Set(int32_t result) const {
  if (result >= 0) return;
  if (result == NKMC_ERR_NO_MEMORY) throw std::bad_alloc();
  const std::string text = ErrorText();
  throw ToolError(kExitUsage, text.empty() ? NKMC_ResultMessage(result) : text);
}

void CaptureSession::Start() const {
  const int32_t started = NKMC_Start(session_);
  if (started >= 0) return;
  if (started == NKMC_ERR_NO_MEMORY) throw std::bad_alloc();
  // A reader gone before the first word ends nkm as a filter ends, quietly.
  if (started == NKMC_ERR_OUTPUT_CLOSED) throw ToolError(kExitOutputClosed, "");
  const std::string text = ErrorText();
  throw ToolError(StartErrorExitCode(started, NKMC_ModuleResult(session_)),
                  text.empty() ? NKMC_ResultMessage(started) : text);
}

int32_t CaptureSession::Wait() const {
  return NKMC_Wait(session_, -1);
}

NKMC_Summary CaptureSession::Summary() const {
  NKMC_Summary summary{};
  summary.Size = sizeof summary;
  NKMC_GetSummary(session_, &summary);
  return summary;
}

std::string CaptureSession::SummaryText() const {
  return TextOf(session_, NKMC_SummaryText);
}

std::string CaptureSession::SummaryJson() const {
  return TextOf(session_, NKMC_SummaryJson);
}

std::string CaptureSession::ErrorText() const {
  return TextOf(session_, NKMC_ErrorText);
}

int StartErrorExitCode(int32_t result, int32_t module_result) {
  switch (result) {
    case NKMC_ERR_MODULE:
      // A rate the module does not have is the user's to change.
      return module_result == NKM7_ERR_BAD_RATE ? kExitUsage : kExitLibrary;
    case NKMC_ERR_NOT_IN_STEP:
      // A module off the mark line is a fault of the crate, as a data fault is.
      return kExitDataFault;
    case NKMC_ERR_BAD_SESSION:
    case NKMC_ERR_BAD_ARGUMENT:
    case NKMC_ERR_STATE:
      return kExitLibrary;
    default:
      // The settings, a file that cannot be made or written at its start.
      return kExitUsage;
  }
}

}  // namespace nkm::tool
