// The two flags of a time-mark word, which the waveform files show as lines
// of their own: bit 0 the start mark, bit 1 the second mark.
#pragma once

#include <nkm7api.h>

#include <cstdint>

namespace nkm::capture {

static_assert(NKM7_MARK_START_FLAG == 1u << 30 && NKM7_MARK_SECOND_FLAG == 1u << 31,
              "the flags are taken as the mark word's top two bits");

inline uint32_t MarkFlags(uint32_t mark) {
  return mark >> 30;
}

}  // namespace nkm::capture
