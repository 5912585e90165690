// What the progress line of `nkm stream` says, drawn from the session's
// progress calls: words so far (of how many), the rate, the time, and the
// newest file of a split capture; "finishing FILE" while the file is finished.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "nkmcapture.h"
#include "progress_line.h"

namespace nkm::tool {

struct StreamProgress {
  ProgressLine line;
  std::string output;  // the capture file, empty without one
  bool triggered = false;
  // The module's rate, for the time left: the rate asked until the session
  // started and says which it runs at.
  std::atomic<double> rate;

  StreamProgress(bool quiet, std::string output_path, bool with_trigger, double asked_rate)
      : line(quiet), output(std::move(output_path)), triggered(with_trigger), rate(asked_rate) {}
};

// The line's text for one progress call.
std::string StreamProgressText(const NKMC_Progress& progress, bool triggered, double rate);

// For NKMC_SetProgress, with a StreamProgress as its user.
void ShowStreamProgress(void* user, const NKMC_Progress* progress);

}  // namespace nkm::tool
