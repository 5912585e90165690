#include "step_check.h"

#include <nkm7api.h>

namespace nkm::session {

StepCheck::StepCheck(std::size_t modules, std::size_t source, uint64_t near)
    : source_(source), near_(near == 0 ? 1 : near), marks_(modules), counted_(modules, 0) {}

void StepCheck::Add(const capture::Frames& frames, uint64_t first) {
  for (std::size_t m = 0; m < frames.modules(); ++m) {
    const std::span<const uint32_t> marks = frames.marks(m);
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if ((marks[i] & NKM7_MARK_SECOND_FLAG) == 0) continue;
      marks_[m].push_back(first + i);
      ++counted_[m];
    }
  }
  seen_ = first + frames.size();
}

std::vector<OutOfStep> StepCheck::Decide(bool at_end) {
  std::vector<OutOfStep> found;
  std::deque<uint64_t>& source = marks_[source_];
  // A module's mark long before the source's next (or before any of the
  // source's yet to come) is one the source never made.
  const auto strays_before = [&](uint64_t limit) {
    for (std::size_t m = 0; m < marks_.size(); ++m) {
      if (m == source_) continue;
      while (!marks_[m].empty() && marks_[m].front() < limit) {
        found.push_back({m, marks_[m].front(), std::nullopt, true});
        marks_[m].pop_front();
      }
    }
  };
  while (!source.empty() && (at_end || source.front() + near_ < seen_)) {
    const uint64_t mark = source.front();
    source.pop_front();
    strays_before(mark > near_ ? mark - near_ : 0);
    for (std::size_t m = 0; m < marks_.size(); ++m) {
      if (m == source_) continue;
      std::deque<uint64_t>& own = marks_[m];
      if (!own.empty() && own.front() <= mark + near_) {
        const auto offset = static_cast<int64_t>(own.front()) - static_cast<int64_t>(mark);
        if (offset != 0) found.push_back({m, mark, offset, false});
        own.pop_front();
      } else if (!at_end || mark + near_ < seen_) {
        found.push_back({m, mark, std::nullopt, false});
      }
    }
  }
  // Without a source's mark near, a module's mark that the words seen have
  // left a whole neighbourhood behind is a stray.
  if (source.empty() && seen_ > 2 * near_) strays_before(seen_ - 2 * near_);
  return found;
}

}  // namespace nkm::session
