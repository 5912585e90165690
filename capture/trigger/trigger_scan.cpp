#include "trigger_scan.h"

#include <algorithm>

namespace nkm::trigger {

namespace {

// Words looked at together without a branch: long enough for the vector
// loop to pay, short enough that a hit is found again in no time. A constant
// count, for the vectoriser of -O2 takes no loop that needs a scalar tail.
constexpr std::size_t kBlock = 256;

// Whether any of the kBlock words from `data` on meets the condition;
// data[-1] is the word before the first.
bool AnyInBlock(const TriggerCondition& c, const uint32_t* data, const uint32_t* marks) {
  // In locals, so that the compiler need not fear the words alias them.
  const uint32_t level_mask = c.level_mask;
  const uint32_t level_value = c.level_value;
  const uint32_t edge_mask = c.edge_mask;
  const uint32_t mark_mask = c.mark_mask;
  uint32_t any = 0;
  if (mark_mask == 0) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      any |= static_cast<uint32_t>(((data[i] ^ level_value) & level_mask) == 0) &
             static_cast<uint32_t>(((data[i] ^ data[i - 1]) & edge_mask) == edge_mask);
    }
  } else {
    for (std::size_t i = 0; i < kBlock; ++i) {
      any |= static_cast<uint32_t>(((data[i] ^ level_value) & level_mask) == 0) &
             static_cast<uint32_t>(((data[i] ^ data[i - 1]) & edge_mask) == edge_mask) &
             static_cast<uint32_t>((marks[i] & mark_mask) == mark_mask);
    }
  }
  return any != 0;
}

}  // namespace

// On a cache line of its own: the block loop's speed varied by half with where
// the linker happened to put it (seen as the binary around it grew).
[[gnu::aligned(64)]] std::size_t FindTrigger(const TriggerCondition& condition,
                                             std::optional<uint32_t> before,
                                             std::span<const uint32_t> data,
                                             std::span<const uint32_t> marks) {
  if (data.empty()) return 0;
  if (before ? condition.Meets(*before, data[0], marks[0])
             : condition.edge_mask == 0 && condition.Meets(data[0], marks[0])) {
    return 0;
  }
  std::size_t first = 1;
  // Whole blocks are passed over while no word in them meets the condition;
  // then the block with the hit (which the loop below returns in), or the
  // tail, is looked at word by word.
  while (first + kBlock <= data.size() &&
         !AnyInBlock(condition, data.data() + first, marks.data() + first)) {
    first += kBlock;
  }
  for (std::size_t i = first; i < data.size(); ++i) {
    if (condition.Meets(data[i - 1], data[i], marks[i])) return i;
  }
  return data.size();
}

}  // namespace nkm::trigger
