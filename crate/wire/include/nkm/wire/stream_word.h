// The time-mark word that travels with each stream data word (layout in
// nkm7api.h). The server's generator builds it and the module library's data
// check verifies it, from this one definition.
#pragma once

#include <cstdint>

#include "nkm7api.h"

namespace nkm::wire {

inline constexpr uint32_t kCounterModulus = NKM7_MARK_COUNTER_MASK + 1;

// Exclusive-or of the data word's four bytes and the counter's low byte: any
// error confined to one byte of the data word changes it.
constexpr uint32_t CheckByte(uint32_t data, uint32_t counter) {
  return (data ^ (data >> 8) ^ (data >> 16) ^ (data >> 24) ^ counter) & 0xFFu;
}

constexpr uint32_t MakeMarkWord(uint32_t data, uint32_t counter, uint32_t flags) {
  counter &= NKM7_MARK_COUNTER_MASK;
  return (flags & (NKM7_MARK_START_FLAG | NKM7_MARK_SECOND_FLAG)) |
         (CheckByte(data, counter) << NKM7_MARK_CHECK_SHIFT) | counter;
}

// True when `mark` is the word that belongs to `data` at `counter`.
constexpr bool IsMarkWordOf(uint32_t mark, uint32_t data, uint32_t counter) {
  return (mark & ~(NKM7_MARK_START_FLAG | NKM7_MARK_SECOND_FLAG)) ==
         (MakeMarkWord(data, counter, 0));
}

}  // namespace nkm::wire
