/*
 * Keeps one status line on standard error by overwriting it in place. Show records the next redraw
 * time for Due and the drawn state for Clear, which the destructor also calls.
 */
#include "progress_line.h"

#include <unistd.h>

#include <cstdio>

namespace nkm::tool {

namespace {
constexpr std::chrono::milliseconds kRedrawEvery{250};
}

ProgressLine::ProgressLine(bool quiet)
    : enabled_(!quiet && ::isatty(STDERR_FILENO) == 1), next_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() {
  Clear();
}

bool ProgressLine::Due() {
  return enabled_ && std::chrono::steady_clock::now() >= next_;
}

void ProgressLine::Show(const std::string& text) {
  if (!enabled_) return;
  next_ = std::chrono::steady_clock::now() + kRedrawEvery;
  std::fprintf(stderr, "\r\033[K%s", text.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressLine::Clear() {
  // Without a drawn line no escape codes are written.
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace nkm::tool
