// The checks of an NKM7's configuration: the library makes them before it
// sends one, and the server again on what it receives.
#pragma once

#include <cmath>
#include <cstdint>

#include "nkm/wire/crate_facts.h"

namespace nkm::wire {

// Written so that NaN fails too; infinities are outside the range.
constexpr bool IsValidStreamRate(double rate) {
  return rate >= kMinStreamRate && rate <= kMaxStreamRate;
}

constexpr bool IsValidMarkMode(int32_t mode) {
  return mode == kMarkInternal || mode == kMarkInternalOutput || mode == kMarkExternal;
}

// status::kOk, kBadRate, or kBadMode for either mode; a bad rate is told first.
constexpr int32_t CheckConfig(double rate, int32_t second_mark_mode, int32_t start_mark_mode) {
  if (!IsValidStreamRate(rate)) return status::kBadRate;
  if (!IsValidMarkMode(second_mark_mode) || !IsValidMarkMode(start_mark_mode)) {
    return status::kBadMode;
  }
  return status::kOk;
}

// The whole number of words per second a module runs at for a valid rate:
// the nearest one, halves away from zero.
inline uint32_t RoundedStreamRate(double rate) {
  return static_cast<uint32_t>(std::lround(rate));
}

}  // namespace nkm::wire
