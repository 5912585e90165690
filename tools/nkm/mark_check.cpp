/*
 * Rebuilds the check byte and counter bits that belong to a data word and compares them with its
 * mark word, then walks a packet's remainder using each predecessor's counter plus one.
 */
#include "mark_check.h"

#include "nkm7api.h"

namespace nkm::tool {

bool IsMarkWordOf(uint32_t mark, uint32_t data, uint32_t counter) {
  // Data 1 with counter 1 folds to check 0.
  const uint32_t check = (data ^ (data >> 8) ^ (data >> 16) ^ (data >> 24) ^ counter) & 0xFFu;
  // The mask wraps a counter past 0xFFFFF to 0.
  const uint32_t expected = ((check << NKM7_MARK_CHECK_SHIFT) & NKM7_MARK_CHECK_MASK) |
                            (counter & NKM7_MARK_COUNTER_MASK);
  return (mark & (NKM7_MARK_CHECK_MASK | NKM7_MARK_COUNTER_MASK)) == expected;
}

std::vector<std::size_t> LaterBadWords(std::span<const uint32_t> data,
                                       std::span<const uint32_t> marks, std::size_t first_bad) {
  std::vector<std::size_t> bad;
  for (std::size_t i = first_bad + 1; i < data.size() && i < marks.size(); ++i) {
    if (!IsMarkWordOf(marks[i], data[i], (marks[i - 1] & NKM7_MARK_COUNTER_MASK) + 1)) {
      bad.push_back(i);
    }
  }
  return bad;
}

}  // namespace nkm::tool
