// The one progress line on standard error, redrawn a few times a second, and
// only when standard error is a terminal and --quiet was not given: a script
// or a log file never sees it.
#pragma once

#include <chrono>
#include <string>

namespace nkm::tool {

class ProgressLine {
 public:
  explicit ProgressLine(bool quiet);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool shown() const { return enabled_; }
  // True when the line is due for a redraw; callers build its text only then.
  bool Due();
  void Show(const std::string& text);
  // Wipes the line, so the next message starts at the left.
  void Clear();

 private:
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point next_;
};

// "12.3 s"
std::string SecondsText(double seconds);

}  // namespace nkm::tool
