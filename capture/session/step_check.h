// The alignment of modules recorded in step, proven on every second mark:
// the mark source drives each mark to every module at one instant, and the
// crate's one clock puts it on one word of each, so after the cut at the
// start-marked word each mark must fall on the same word everywhere. A mark
// elsewhere (a module whose words slipped, a late mark) or none near (a
// module cut off the mark line) is the module out of step there.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "frames.h"

namespace nkm::session {

struct OutOfStep {
  std::size_t module = 0;  // its index among the session's modules
  uint64_t word = 0;       // the mark source's mark, or the module's own when the source had none
  // How many words after the mark source's mark the module's own fell
  // (negative: before); none when it had no mark near, or the source had
  // none near the module's.
  std::optional<int64_t> offset;
  bool source_had_none = false;
};

class StepCheck {
 public:
  // `near` words on either side of a source's mark is where a module's own
  // mark is looked for: half a second of the rate, so that marks a second
  // apart are never taken for each other.
  StepCheck(std::size_t modules, std::size_t source, uint64_t near);

  // The next words of every module, from word `first` of the capture.
  void Add(const capture::Frames& frames, uint64_t first);
  // Decides every mark whose neighbourhood the words seen so far cover, and
  // returns what was out of step among them. With `at_end` the words seen
  // are all there will be: marks whose neighbourhood runs past them are
  // decided on the words there are, and a module's mark missing there is
  // not counted, as it may have fallen past the end.
  std::vector<OutOfStep> Decide(bool at_end = false);

  uint64_t SecondMarks(std::size_t module) const { return counted_[module]; }

 private:
  std::size_t source_;
  uint64_t near_;
  uint64_t seen_ = 0;                        // words of each module added so far
  std::vector<std::deque<uint64_t>> marks_;  // each module's marks not yet decided
  std::vector<uint64_t> counted_;
};

}  // namespace nkm::session
