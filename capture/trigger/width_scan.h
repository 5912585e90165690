// The search for a width part's trigger word (see WidthTest). A width needs
// the line's last edge, which may have come packets before: the scan keeps it
// from one call to the next, and the plain conditions keep their own pass.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "trigger_condition.h"

namespace nkm::trigger {

class WidthScan {
 public:
  // The condition must have a width part.
  explicit WidthScan(const TriggerCondition& condition);

  // As FindTrigger, `position` being data[0]'s index in the stream. The line's
  // run goes on from the last word looked at when the words follow on from it
  // and there is a word `before`; otherwise (a break, lost words) data[0]
  // starts a run whose start edge was not seen, so that no pulse is measured
  // across the gap. Words after the one returned are not looked at.
  std::size_t Find(uint64_t position, std::optional<uint32_t> before,
                   std::span<const uint32_t> data, std::span<const uint32_t> marks);

 private:
  // Whether the condition's other parts hold on data[index].
  bool OthersMeet(std::optional<uint32_t> before, std::span<const uint32_t> data,
                  std::span<const uint32_t> marks, std::size_t index) const;

  TriggerCondition condition_;
  WidthTest width_;
  uint32_t bit_;
  bool started_ = false;
  uint64_t next_ = 0;       // the stream index of the word after the last looked at
  bool high_ = false;       // the line's level in its run
  uint64_t run_start_ = 0;  // the run's first word in the stream
  bool edge_seen_ = false;  // the run began at an edge, not at a start or a break
};

}  // namespace nkm::trigger
