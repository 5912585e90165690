// The time-mark word that travels with each stream data word. The server's
// generator builds it and the module library's data check verifies it, from
// this one definition:
//   bits 0..19   rolling check counter, +1 per word, wraps at 2^20, 0 at stream start
//   bits 20..27  check byte: the four bytes of the data word and the low byte of
//                the counter, exclusive-or'ed
//   bit 30       a start mark fell on this word
//   bit 31       a second mark fell on this word
#pragma once

#include <cstdint>

namespace nkm::wire {

inline constexpr uint32_t kMarkCounterMask = 0x000FFFFFu;
inline constexpr uint32_t kMarkCheckShift = 20;
inline constexpr uint32_t kMarkCheckMask = 0x0FF00000u;
inline constexpr uint32_t kMarkStartFlag = 0x40000000u;
inline constexpr uint32_t kMarkSecondFlag = 0x80000000u;
inline constexpr uint32_t kCounterModulus = kMarkCounterMask + 1;

// Exclusive-or of the data word's four bytes and the counter's low byte: any
// error confined to one byte of the data word changes it.
constexpr uint32_t CheckByte(uint32_t data, uint32_t counter) {
  return (data ^ (data >> 8) ^ (data >> 16) ^ (data >> 24) ^ counter) & 0xFFu;
}

constexpr uint32_t MakeMarkWord(uint32_t data, uint32_t counter, uint32_t flags) {
  counter &= kMarkCounterMask;
  return (flags & (kMarkStartFlag | kMarkSecondFlag)) |
         (CheckByte(data, counter) << kMarkCheckShift) | counter;
}

// True when `mark` is the word that belongs to `data` at `counter`.
constexpr bool IsMarkWordOf(uint32_t mark, uint32_t data, uint32_t counter) {
  return (mark & ~(kMarkStartFlag | kMarkSecondFlag)) == MakeMarkWord(data, counter, 0);
}

}  // namespace nkm::wire
