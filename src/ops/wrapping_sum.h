// The stream's word counts are 32-bit counts, as the program variables hold
// them: a sum past the largest one wraps to the most negative (two's
// complement) rather than overflowing, which would be undefined behaviour.
#pragma once

#include <cstdint>

namespace nkm7 {

inline int32_t WrappingSum(int32_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace nkm7
