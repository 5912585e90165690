/*
 * Tests how a mark word ties itself to its data word through a counter and a check byte, and which
 * changes IsMarkWordOf notices.
 */
#include "nkm/wire/stream_word.h"

#include <gtest/gtest.h>

namespace nkm::wire {
namespace {

TEST(StreamWord, LaysOutCounterCheckAndFlags) {
  const uint32_t mark = MakeMarkWord(0x12345678, 5, kMarkSecondFlag);
  EXPECT_EQ(mark & kMarkCounterMask, 5u);
  // The data bytes XOR to 0x08, and the counter 5 turns that into 0x0D.
  EXPECT_EQ((mark & kMarkCheckMask) >> kMarkCheckShift, (0x12u ^ 0x34u ^ 0x56u ^ 0x78u ^ 5u));
  EXPECT_TRUE(mark & kMarkSecondFlag);
  EXPECT_FALSE(mark & kMarkStartFlag);
  EXPECT_EQ(MakeMarkWord(0, kCounterModulus + 3, 0) & kMarkCounterMask, 3u);
}

TEST(StreamWord, CatchesEverySingleBitErrorInTheDataWord) {
  const uint32_t data = 0xCAFEF00D;
  const uint32_t mark = MakeMarkWord(data, 1000, kMarkStartFlag);
  ASSERT_TRUE(IsMarkWordOf(mark, data, 1000));
  // One flipped data bit flips one bit of the XOR, so the check byte can't stay the same.
  for (int bit = 0; bit < 32; ++bit) {
    EXPECT_FALSE(IsMarkWordOf(mark, data ^ (1u << bit), 1000)) << bit;
  }
}

TEST(StreamWord, CatchesAWrongCounterOrReservedBits) {
  const uint32_t mark = MakeMarkWord(7, 41, 0);
  EXPECT_FALSE(IsMarkWordOf(mark, 7, 42));
  EXPECT_FALSE(IsMarkWordOf(mark | (1u << 28), 7, 41));
  // Flags may differ, as they take no part in the match.
  EXPECT_TRUE(IsMarkWordOf(mark | kMarkStartFlag | kMarkSecondFlag, 7, 41));
}

}  // namespace
}  // namespace nkm::wire
