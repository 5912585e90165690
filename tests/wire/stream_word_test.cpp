#include "nkm/wire/stream_word.h"

#include <gtest/gtest.h>

namespace nkm::wire {
namespace {

TEST(StreamWord, LaysOutCounterCheckAndFlags) {
  const uint32_t mark = MakeMarkWord(0x12345678, 5, NKM7_MARK_SECOND_FLAG);
  EXPECT_EQ(mark & NKM7_MARK_COUNTER_MASK, 5u);
  EXPECT_EQ((mark & NKM7_MARK_CHECK_MASK) >> NKM7_MARK_CHECK_SHIFT,
            (0x12u ^ 0x34u ^ 0x56u ^ 0x78u ^ 5u));
  EXPECT_TRUE(mark & NKM7_MARK_SECOND_FLAG);
  EXPECT_FALSE(mark & NKM7_MARK_START_FLAG);
  EXPECT_EQ(MakeMarkWord(0, kCounterModulus + 3, 0) & NKM7_MARK_COUNTER_MASK, 3u);
}

TEST(StreamWord, CatchesEverySingleBitErrorInTheDataWord) {
  const uint32_t data = 0xCAFEF00D;
  const uint32_t mark = MakeMarkWord(data, 1000, NKM7_MARK_START_FLAG);
  ASSERT_TRUE(IsMarkWordOf(mark, data, 1000));
  for (int bit = 0; bit < 32; ++bit) {
    EXPECT_FALSE(IsMarkWordOf(mark, data ^ (1u << bit), 1000)) << bit;
  }
}

TEST(StreamWord, CatchesAWrongCounterOrReservedBits) {
  const uint32_t mark = MakeMarkWord(7, 41, 0);
  EXPECT_FALSE(IsMarkWordOf(mark, 7, 42));
  EXPECT_FALSE(IsMarkWordOf(mark | (1u << 28), 7, 41));
  EXPECT_TRUE(IsMarkWordOf(mark | NKM7_MARK_START_FLAG | NKM7_MARK_SECOND_FLAG, 7, 41));
}

}  // namespace
}  // namespace nkm::wire
