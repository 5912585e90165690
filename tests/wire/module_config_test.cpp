/*
 * Tests the checks a module configuration passes before use: the range of the stream rate, its
 * rounding to a whole number, and the two mark modes. Tables of cases drive IsValidStreamRate,
 * CheckConfig and RoundedStreamRate, so the first two must agree on each rate.
 */
#include "nkm/wire/module_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nkm::wire {
namespace {

TEST(ModuleConfig, ChecksTheRateAndRoundsItToAWholeRate) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  struct Case {
    double rate;
    bool valid;
    uint32_t runs_at;  // when valid
  };
  // The range is tested on the rate as given, before rounding: 20e6 + 0.4 would round to 20000000
  // yet is refused, and 0.99 does not become 1. Halves go up, so 1.5 runs at 2.
  const Case cases[] = {
      {kNaN, false, 0},     {kInfinity, false, 0}, {-kInfinity, false, 0}, {-1000, false, 0},
      {0, false, 0},        {0.99, false, 0},      {1, true, 1},           {1.4, true, 1},
      {1.5, true, 2},       {999.5, true, 1000},   {20e6, true, 20000000}, {20e6 + 0.4, false, 0},
      {20e6 + 1, false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidStreamRate(c.rate), c.valid) << c.rate;
    EXPECT_EQ(CheckConfig(c.rate, kMarkInternal, kMarkInternal),
              c.valid ? status::kOk : status::kBadRate)
        << c.rate;
    if (c.valid) {
      EXPECT_EQ(RoundedStreamRate(c.rate), c.runs_at) << c.rate;
    }
  }
}

TEST(ModuleConfig, TakesTheThreeMarkSourcesForEitherMode) {
  struct Case {
    int32_t mode;
    bool valid;
  };
  const Case cases[] = {{-1, false}, {0, true}, {1, true}, {2, true}, {3, false}};
  for (const Case& c : cases) {
    const int32_t expected = c.valid ? status::kOk : status::kBadMode;
    // One mode varies while the other stays valid, so each is seen to be checked by itself.
    EXPECT_EQ(CheckConfig(1000, c.mode, kMarkInternal), expected) << "second mark mode " << c.mode;
    EXPECT_EQ(CheckConfig(1000, kMarkExternal, c.mode), expected) << "start mark mode " << c.mode;
  }
  // The rate is told first when both are wrong.
  EXPECT_EQ(CheckConfig(std::nan(""), 3, -1), status::kBadRate);
}

}  // namespace
}  // namespace nkm::wire
