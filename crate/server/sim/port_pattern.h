// The input port's pattern of an NKM7: what ReadPort answers and what each
// stream data word carries. Every pattern is a pure function of a word index,
// so the stream generator fills a block with one branch-free loop and ReadPort
// simply asks for the next index.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace nkm::server {

enum class PatternKind : uint8_t {
  kConstant,    // always `value`
  kCounter,     // start, start + step, start + 2 step, ... (wrapping at 2^32)
  kWalkingOne,  // one bit set, moving up one place per word from bit `start` % 32
  kRandom,      // a seeded hash of the index: the same seed gives the same words
};

struct PortPattern {
  PatternKind kind = PatternKind::kCounter;
  uint32_t value = 0;  // kConstant
  uint32_t start = 0;  // kCounter, kWalkingOne
  uint32_t step = 1;   // kCounter
  uint32_t seed = 1;   // kRandom
};

// The word the pattern gives at `index`.
uint32_t PatternWord(const PortPattern& pattern, uint64_t index);

// out[i] = PatternWord(pattern, first + i).
void FillPattern(const PortPattern& pattern, uint64_t first, std::span<uint32_t> out);

std::string_view PatternKindName(PatternKind kind);
// False when `name` is not one of the names PatternKindName gives.
bool ParsePatternKind(std::string_view name, PatternKind& kind);

}  // namespace nkm::server
