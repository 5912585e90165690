/*
 * Checks the pattern functions by value, without a server. PatternWord gives the word at a 64-bit
 * index, and the first test holds it to words worked out by hand. FillPattern is then held to
 * PatternWord, so those words vouch for the block fill too. Random words have no fixed values
 * here: they are checked for repeatability, spread and dependence on the seed.
 */
#include "sim/port_pattern.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace nkm::server {
namespace {

TEST(PortPattern, EachKindGivesItsWords) {
  struct Case {
    PortPattern pattern;
    uint64_t first;
    std::vector<uint32_t> words;
  };
  // The counter from 10 in steps of 3 gives 10 + 2 * 3 = 16 at index 2. The walking one from bit
  // 30 reaches bit 32 at index 2, which comes round to bit 0, so the word is 1.
  const Case cases[] = {
      {{PatternKind::kConstant, 0xA5A55A5Au, 0, 1, 1}, 7, {0xA5A55A5Au, 0xA5A55A5Au}},
      {{PatternKind::kCounter, 0, 10, 3, 1}, 0, {10, 13, 16}},
      // Wraps at 2^32, and the index is taken modulo 2^32 too.
      {{PatternKind::kCounter, 0, 0xFFFFFFFEu, 1, 1}, 0, {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}},
      {{PatternKind::kCounter, 0, 0, 1, 1}, (uint64_t{1} << 32) + 5, {5, 6}},
      {{PatternKind::kWalkingOne, 0, 0, 1, 1}, 0, {1, 2, 4, 8}},
      {{PatternKind::kWalkingOne, 0, 30, 1, 1}, 0, {1u << 30, 1u << 31, 1, 2}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(PatternWord(c.pattern, c.first + i), c.words[i])
          << PatternKindName(c.pattern.kind) << " word " << i;
    }
  }
}

TEST(PortPattern, FillMatchesWordByWordForEveryKindAndOffset) {
  for (PatternKind kind : {PatternKind::kConstant, PatternKind::kCounter, PatternKind::kWalkingOne,
                           PatternKind::kRandom}) {
    // From 0xFFFFFFF0 in steps of 7 the counter passes 2^32 at index 3 and gives 5, so the wrap
    // falls inside the block.
    const PortPattern pattern{kind, 0x12345678u, 0xFFFFFFF0u, 7, 99};
    // From 0xFFFFFFFF the second word of the block already has an index beyond 32 bits.
    for (uint64_t first : {uint64_t{0}, uint64_t{31}, uint64_t{0xFFFFFFFFu}}) {
      std::vector<uint32_t> block(1000);
      FillPattern(pattern, first, block);
      for (std::size_t i = 0; i < block.size(); ++i) {
        ASSERT_EQ(block[i], PatternWord(pattern, first + i))
            << PatternKindName(kind) << " from " << first << " at " << i;
      }
    }
  }
}

TEST(PortPattern, RandomWordsDependOnTheSeedOnly) {
  const PortPattern a{PatternKind::kRandom, 0, 0, 1, 1};
  const PortPattern b{PatternKind::kRandom, 0, 0, 1, 2};
  std::set<uint32_t> seen;
  int same = 0;
  for (uint64_t i = 0; i < 4096; ++i) {
    seen.insert(PatternWord(a, i));
    same += PatternWord(a, i) == PatternWord(b, i);
    ASSERT_EQ(PatternWord(a, i), PatternWord(PortPattern{a}, i));
  }
  EXPECT_GT(seen.size(), 4000u) << "hardly any repeats";
  EXPECT_LT(same, 5) << "another seed, other words";
}

TEST(PortPattern, NamesRoundTrip) {
  for (PatternKind kind : {PatternKind::kConstant, PatternKind::kCounter, PatternKind::kWalkingOne,
                           PatternKind::kRandom}) {
    PatternKind parsed{};
    ASSERT_TRUE(ParsePatternKind(PatternKindName(kind), parsed));
    EXPECT_EQ(parsed, kind);
  }
  PatternKind parsed{};
  EXPECT_FALSE(ParsePatternKind("sawtooth", parsed));
}

}  // namespace
}  // namespace nkm::server
