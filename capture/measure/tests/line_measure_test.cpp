// Each case builds words whose timing it knows (square waves of a chosen
// high and low width on one line, a pulse, a break where words were lost)
// and holds the measurements to it; the counter (word n is n), on which line
// k has period 2^(k+1) and high and low 2^k, holds every line at once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <bit>
#include <numeric>
#include <vector>

#include "line_measure.h"

namespace nkm::measure {
namespace {

// Line `line` starts low for `phase` words, then rises and is high `high`
// words and low `low` words, over `count` words; the other lines stay 0.
std::vector<uint32_t> Square(int line, uint64_t high, uint64_t low, uint64_t phase,
                             std::size_t count) {
  std::vector<uint32_t> words(count, 0);
  for (std::size_t i = phase; i < count; ++i) {
    if ((i - phase) % (high + low) < high) words[i] = 1u << line;
  }
  return words;
}

struct SquareCase {
  const char* name;
  int line;
  uint64_t high, low, phase;
  std::size_t count;
  uint64_t glitch;
  uint64_t rising, falling, glitches;
  double duty;
};

TEST(LineMeasure, SquareWavesOfSeveralPeriodsAndDuties) {
  const SquareCase cases[] = {
      {"period 2, half", 0, 1, 1, 1, 101, 0, 50, 50, 0, 0.5},
      {"period 4, a quarter", 7, 1, 3, 2, 402, 0, 100, 100, 0, 0.25},
      {"period 8, five eighths", 31, 5, 3, 3, 803, 0, 100, 100, 0, 0.625},
      {"1-word highs as glitches below 2", 12, 1, 9, 10, 1010, 2, 100, 100, 100, 0.1},
      {"no glitch at the width itself", 12, 2, 9, 10, 1110, 2, 100, 100, 0, 2.0 / 11},
  };
  for (const SquareCase& c : cases) {
    SCOPED_TRACE(c.name);
    LineMeasure measure(0xFFFFFFFFu, c.glitch, true);
    measure.Feed(Square(c.line, c.high, c.low, c.phase, c.count));
    const LineResult r = measure.Result(c.line);
    EXPECT_EQ(r.rising, c.rising);
    EXPECT_EQ(r.falling, c.falling);
    EXPECT_EQ(r.periods, c.rising - 1);
    EXPECT_EQ(r.period_min, c.high + c.low);
    EXPECT_EQ(r.period_max, c.high + c.low);
    EXPECT_DOUBLE_EQ(r.period_mean, static_cast<double>(c.high + c.low));
    EXPECT_EQ(r.high_min, c.high);
    EXPECT_EQ(r.high_max, c.high);
    // The first low stretch has no edge before it: only whole pulses count.
    EXPECT_EQ(r.low_pulses, c.rising - 1);
    EXPECT_EQ(r.low_min, c.low);
    EXPECT_EQ(r.low_max, c.low);
    EXPECT_DOUBLE_EQ(r.duty, c.duty);
    EXPECT_EQ(r.glitches, c.glitches);
    EXPECT_EQ(r.words_since_edge, c.low);
    EXPECT_EQ(r.high_histogram[static_cast<std::size_t>(std::bit_width(c.high) - 1)],
              r.high_pulses);
    for (int other = 0; other < kLines; ++other) {
      if (other != c.line) {
        EXPECT_EQ(measure.Result(other).rising, 0u) << other;
      }
    }
  }
}

TEST(LineMeasure, ALineThatNeverChangesHasNoEdgeAndIsQuietAllAlong) {
  LineMeasure measure(0xFFFFFFFFu, 2, false);
  const std::vector<uint32_t> words(500, 0x10u);
  measure.Feed(words);
  const LineResult high = measure.Result(4);
  const LineResult low = measure.Result(5);
  for (const LineResult& r : {high, low}) {
    EXPECT_EQ(r.rising + r.falling + r.periods + r.high_pulses + r.low_pulses + r.glitches, 0u);
    EXPECT_LT(r.duty, 0);
    EXPECT_EQ(r.words_since_edge, 500u);
  }
  EXPECT_EQ(high.level, 1);
  EXPECT_EQ(low.level, 0);
}

TEST(LineMeasure, OneGlitchInASlowWaveIsCountedOnceAndSeenInTheWidths) {
  std::vector<uint32_t> words = Square(3, 50, 50, 0, 1000);
  words[525] ^= 1u << 3;  // a 1-word dip in the sixth high
  LineMeasure measure(1u << 3, 2, false);
  measure.Feed(words);
  const LineResult r = measure.Result(3);
  EXPECT_EQ(r.glitches, 1u);
  EXPECT_EQ(r.high_min, 24u);  // 526 to 549, after the dip
  EXPECT_EQ(r.low_min, 1u);
  EXPECT_EQ(r.low_max, 50u);
  EXPECT_EQ(r.rising, 10u);      // word 0 is high with no word before it: no edge
  EXPECT_EQ(r.period_min, 26u);  // the glitch's rise to the next
  EXPECT_EQ(r.period_max, 100u);
}

TEST(LineMeasure, NoEdgeOrPulseSpansABreak) {
  // Period 8 before the break, and after it the wave again but shifted by 3:
  // a period or pulse across the break would be 5 or 11 words.
  const std::vector<uint32_t> before = Square(2, 4, 4, 0, 64);
  const std::vector<uint32_t> after = Square(2, 4, 4, 3, 67);
  LineMeasure measure(1u << 2, 0, false);
  measure.Feed(before);
  measure.Break();
  measure.Feed(after);
  const LineResult r = measure.Result(2);
  EXPECT_EQ(r.period_min, 8u);
  EXPECT_EQ(r.period_max, 8u);
  EXPECT_EQ(r.high_min, 4u);
  EXPECT_EQ(r.high_max, 4u);
  EXPECT_EQ(r.low_min, 4u);
  EXPECT_EQ(r.low_max, 4u);
  EXPECT_DOUBLE_EQ(r.duty, 0.5);
  // The first word of each stretch makes no edge: 8 to 56, then 3 to 59.
  EXPECT_EQ(r.rising, 7u + 8u);
  EXPECT_EQ(measure.words(), 131u);
}

TEST(LineMeasure, CounterGivesEveryLineItsPowerOfTwoHoweverTheWordsAreCut) {
  constexpr std::size_t kWords = 1u << 16;
  std::vector<uint32_t> counter(kWords);
  std::iota(counter.begin(), counter.end(), 0u);
  for (const std::size_t piece : {kWords, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    LineMeasure measure(0xFFFFFFFFu, 0, false);
    for (std::size_t at = 0; at < kWords; at += piece) {
      measure.Feed(std::span(counter).subspan(at, std::min(piece, kWords - at)));
    }
    for (int k = 0; k < kLines; ++k) {
      const LineResult r = measure.Result(k);
      const uint64_t half = uint64_t{1} << k;
      if (2 * half < kWords) {
        EXPECT_EQ(r.period_min, 2 * half) << k;
        EXPECT_EQ(r.period_max, 2 * half) << k;
        EXPECT_DOUBLE_EQ(r.duty, 0.5) << k;
        EXPECT_EQ(r.rising, kWords / (2 * half)) << k;
      } else {
        EXPECT_EQ(r.periods, 0u) << k;
      }
      if (half < kWords / 2) {
        EXPECT_EQ(r.high_min, half) << k;
        EXPECT_EQ(r.high_max, half) << k;
      }
    }
  }
}

TEST(LineMeasure, LinesNotAskedForAreNotMeasured) {
  std::vector<uint32_t> counter(1000);
  std::iota(counter.begin(), counter.end(), 0u);
  LineMeasure measure(0x5u, 0, false);
  measure.Feed(counter);
  EXPECT_GT(measure.Result(0).rising, 0u);
  EXPECT_EQ(measure.Result(1).rising, 0u);
  EXPECT_GT(measure.Result(2).rising, 0u);
  const auto json = nlohmann::json::parse(ResultsJson(measure, 1000.0));
  ASSERT_EQ(json["lines"].size(), 2u);
  EXPECT_EQ(json["lines"][1]["line"], 2);
  EXPECT_DOUBLE_EQ(json["lines"][1]["frequency_hz"].get<double>(), 125.0);
  EXPECT_DOUBLE_EQ(json["lines"][1]["period_mean_s"].get<double>(), 0.008);
}

TEST(LineMeasure, LinesParseOrAreRefusedWithTheReason) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t mask;
  };
  const Case cases[] = {
      {"0-31", true, 0xFFFFFFFFu},
      {"3", true, 0x8u},
      {"0,4-7", true, 0xF1u},
      {"31", true, 0x80000000u},
      {"32", false, 0},
      {"7-3", false, 0},
      {"", false, 0},
      {"1,", false, 0},
      {"a", false, 0},
      {"-1", false, 0},
      {"0-", false, 0},
      {"003", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t mask = 1;
    std::string error;
    EXPECT_EQ(ParseLines(c.text, mask, error), c.ok) << c.text;
    EXPECT_EQ(mask, c.mask) << c.text;
    EXPECT_EQ(error.empty(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace nkm::measure
