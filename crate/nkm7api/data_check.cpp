#include "data_check.h"

#include "nkm/wire/stream_word.h"

namespace nkm::module_client {

namespace {

// Words are checked a block at a time with a branch-free loop the compiler
// turns into vector code; only a block with a bad word is searched word by word.
constexpr std::size_t kBlockWords = 1024;
constexpr uint32_t kFlagBits = wire::kMarkStartFlag | wire::kMarkSecondFlag;

// The same test as wire::IsMarkWordOf, in a form with fewer vector operations:
// the check byte folds the data word in two steps, and the counter runs in a
// 32-bit lane of its own.
[[gnu::always_inline]] inline uint32_t MismatchOf(const uint32_t* __restrict data,
                                                  const uint32_t* __restrict marks,
                                                  uint32_t first_counter) {
  uint32_t mismatch = 0;
  uint32_t counter = first_counter;
#pragma GCC unroll 4
  for (std::size_t i = 0; i < kBlockWords; ++i, ++counter) {
    uint32_t fold = data[i] ^ (data[i] >> 16);
    fold ^= fold >> 8;
    const uint32_t low = counter & wire::kMarkCounterMask;
    const uint32_t expected =
        (((fold ^ low) << wire::kMarkCheckShift) & wire::kMarkCheckMask) | low;
    mismatch |= (marks[i] & ~kFlagBits) ^ expected;
  }
  return mismatch;
}

// Built twice: for the baseline, and for AVX2, whose wider vectors check twice
// the words a step. Picked once at the first check (not through an ifunc, which
// the sanitizers' start-up does not survive).
using BlockCheck = uint32_t (*)(const uint32_t*, const uint32_t*, uint32_t);

uint32_t BaselineBlockMismatch(const uint32_t* data, const uint32_t* marks, uint32_t counter) {
  return MismatchOf(data, marks, counter);
}

__attribute__((target("avx2"))) uint32_t Avx2BlockMismatch(const uint32_t* data,
                                                           const uint32_t* marks,
                                                           uint32_t counter) {
  return MismatchOf(data, marks, counter);
}

BlockCheck PickBlockCheck() {
  return __builtin_cpu_supports("avx2") ? Avx2BlockMismatch : BaselineBlockMismatch;
}

std::size_t FirstBadWord(const uint32_t* data, const uint32_t* marks, std::size_t count,
                         uint32_t first_counter) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!wire::IsMarkWordOf(marks[i], data[i], first_counter + static_cast<uint32_t>(i))) {
      return i;
    }
  }
  return count;
}

}  // namespace

std::size_t CountGoodWords(const uint32_t* data, const uint32_t* marks, std::size_t count,
                           uint32_t first_counter) {
  static const BlockCheck block_mismatch = PickBlockCheck();
  std::size_t done = 0;
  while (count - done >= kBlockWords) {
    const uint32_t counter = first_counter + static_cast<uint32_t>(done);
    if (block_mismatch(data + done, marks + done, counter) != 0) {
      return done + FirstBadWord(data + done, marks + done, kBlockWords, counter);
    }
    done += kBlockWords;
  }
  return done + FirstBadWord(data + done, marks + done, count - done,
                             first_counter + static_cast<uint32_t>(done));
}

}  // namespace nkm::module_client
