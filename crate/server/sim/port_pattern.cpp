/*
 * Computes pattern words in two ways that must agree: PatternWord for one index, FillPattern for a
 * run of them. Both use only the low 32 bits of the index, so a pattern starts again after 2^32
 * words at the latest. FillPattern picks the kind once, outside its loops.
 */
#include "sim/port_pattern.h"

namespace nkm::server {

namespace {

// A 32-bit finaliser with full avalanche: neighbouring indexes give unrelated
// words, and it is only shifts, exclusive-ors and multiplies, so it vectorises.
constexpr uint32_t Mix(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7FEB352Du;
  x ^= x >> 15;
  x *= 0x846CA68Bu;
  x ^= x >> 16;
  return x;
}

constexpr uint32_t RandomWord(uint32_t seed, uint32_t index) {
  return Mix(index * 0x9E3779B9u + Mix(seed));
}

}  // namespace

uint32_t PatternWord(const PortPattern& pattern, uint64_t index) {
  const auto low = static_cast<uint32_t>(index);
  switch (pattern.kind) {
    case PatternKind::kConstant:
      return pattern.value;
    case PatternKind::kCounter:
      return pattern.start + pattern.step * low;
    case PatternKind::kWalkingOne:
      // Start 30 at index 3 gives 33 & 31 = 1, so the word is 2. Without the mask, a shift by 32
      // or more would be undefined.
      return 1u << ((pattern.start + low) & 31u);
    case PatternKind::kRandom:
      return RandomWord(pattern.seed, low);
  }
  return 0;
}

void FillPattern(const PortPattern& pattern, uint64_t first, std::span<uint32_t> out) {
  const auto base = static_cast<uint32_t>(first);
  const std::size_t n = out.size();
  uint32_t* w = out.data();
  switch (pattern.kind) {
    case PatternKind::kConstant:
      for (std::size_t i = 0; i < n; ++i) w[i] = pattern.value;
      return;
    case PatternKind::kCounter: {
      // Unsigned arithmetic wraps, so this split equals PatternWord exactly: start 0x1000, step 3
      // and first 2 give 0x1006, then 0x1009.
      const uint32_t at = pattern.start + pattern.step * base;
      for (std::size_t i = 0; i < n; ++i) w[i] = at + pattern.step * static_cast<uint32_t>(i);
      return;
    }
    case PatternKind::kWalkingOne: {
      const uint32_t at = pattern.start + base;
      for (std::size_t i = 0; i < n; ++i) w[i] = 1u << ((at + static_cast<uint32_t>(i)) & 31u);
      return;
    }
    case PatternKind::kRandom: {
      // Mix(seed) is the same for every word and is taken once; the loop must otherwise stay equal
      // to RandomWord.
      const uint32_t salt = Mix(pattern.seed);
      for (std::size_t i = 0; i < n; ++i) {
        w[i] = Mix((base + static_cast<uint32_t>(i)) * 0x9E3779B9u + salt);
      }
      return;
    }
  }
}

std::string_view PatternKindName(PatternKind kind) {
  switch (kind) {
    case PatternKind::kConstant:
      return "constant";
    case PatternKind::kCounter:
      return "counter";
    case PatternKind::kWalkingOne:
      return "walking_one";
    case PatternKind::kRandom:
      return "random";
  }
  return "unknown";
}

// Leaves `kind` unchanged when no name matches. A new kind must also join this list to be found.
bool ParsePatternKind(std::string_view name, PatternKind& kind) {
  for (PatternKind k : {PatternKind::kConstant, PatternKind::kCounter, PatternKind::kWalkingOne,
                        PatternKind::kRandom}) {
    if (PatternKindName(k) == name) {
      kind = k;
      return true;
    }
  }
  return false;
}

}  // namespace nkm::server
