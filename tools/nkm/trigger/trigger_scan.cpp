#include "trigger_scan.h"

#include <algorithm>

namespace nkm::trigger {

namespace {

// Words looked at together without a branch: long enough for the vector
// loop to pay, short enough that a hit is found again in no time.
constexpr std::size_t kBlock = 256;

// Whether any word of the block [first, first + count) meets the condition;
// data[first - 1] is the word before, so first is at least 1.
bool AnyInBlock(const TriggerCondition& c, const uint32_t* data, const uint32_t* marks,
                std::size_t first, std::size_t count) {
  uint32_t any = 0;
  if (c.mark_mask == 0) {
    for (std::size_t i = first; i < first + count; ++i) {
      any |= static_cast<uint32_t>(((data[i] ^ c.level_value) & c.level_mask) == 0 &&
                                   ((data[i] ^ data[i - 1]) & c.edge_mask) == c.edge_mask);
    }
  } else {
    for (std::size_t i = first; i < first + count; ++i) {
      any |= static_cast<uint32_t>(((data[i] ^ c.level_value) & c.level_mask) == 0 &&
                                   ((data[i] ^ data[i - 1]) & c.edge_mask) == c.edge_mask &&
                                   (marks[i] & c.mark_mask) == c.mark_mask);
    }
  }
  return any != 0;
}

}  // namespace

std::size_t FindTrigger(const TriggerCondition& condition, std::optional<uint32_t> before,
                        std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  if (data.empty()) return 0;
  if (before ? condition.Meets(*before, data[0], marks[0])
             : condition.edge_mask == 0 && condition.Meets(data[0], marks[0])) {
    return 0;
  }
  for (std::size_t first = 1; first < data.size(); first += kBlock) {
    const std::size_t count = std::min(kBlock, data.size() - first);
    if (!AnyInBlock(condition, data.data(), marks.data(), first, count)) continue;
    for (std::size_t i = first; i < first + count; ++i) {
      if (condition.Meets(data[i - 1], data[i], marks[i])) return i;
    }
  }
  return data.size();
}

}  // namespace nkm::trigger
