/*
 * Picks the coarsest VCD time unit that divides a word period, then turns word indexes into times,
 * by a whole step where one exists and by rounded division where step stays 0.
 */
#include "vcd_timescale.h"

#include <array>
#include <cmath>

namespace nkm::capture {

namespace {

constexpr uint64_t kPicosecondsPerSecond = 1'000'000'000'000;

struct Unit {
  uint64_t ps;
  const char* name;
};

constexpr std::array<Unit, 13> kUnits{{
    {1'000'000'000'000, "1 s"},
    {100'000'000'000, "100 ms"},
    {10'000'000'000, "10 ms"},
    {1'000'000'000, "1 ms"},
    {100'000'000, "100 us"},
    {10'000'000, "10 us"},
    {1'000'000, "1 us"},
    {100'000, "100 ns"},
    {10'000, "10 ns"},
    {1'000, "1 ns"},
    {100, "100 ps"},
    {10, "10 ps"},
    {1, "1 ps"},
}};

}  // namespace

uint64_t VcdTimescale::TimeOf(uint64_t index) const {
  if (step != 0) return index * step;
  __extension__ using Wide = unsigned __int128;
  // Nearest picosecond: (index * 10^12 + rate / 2) / rate, in halves.
  const Wide two_seconds = Wide{2} * kPicosecondsPerSecond;
  // Doubling both sides keeps half of an odd rate whole, and 64 bits would overflow after about
  // 9.2 million words. At rate 3, word 2 gives (4 * 10^12 + 3) / 6 = 666666666667.
  Wide twice = static_cast<Wide>(index) * two_seconds + rate;
  return static_cast<uint64_t>(twice / (Wide{2} * rate));
}

std::optional<VcdTimescale> VcdTimescaleFor(double rate) {
  // The lower limit is 0.5 because llround takes it to 1, so the divisions by rate below never
  // meet a zero.
  if (!std::isfinite(rate) || rate < 0.5 || rate > static_cast<double>(kPicosecondsPerSecond)) {
    return std::nullopt;
  }
  VcdTimescale timescale;
  timescale.rate = static_cast<uint64_t>(std::llround(rate));
  for (const Unit& unit : kUnits) {
    if (unit.ps > kPicosecondsPerSecond / timescale.rate) continue;
    uint64_t units_per_second = kPicosecondsPerSecond / unit.ps;
    // At 20000 words/s the first unit to pass is 10 us: 100000 units a second, so step is 5.
    if (units_per_second % timescale.rate == 0) {
      timescale.unit = unit.name;
      timescale.unit_ps = unit.ps;
      timescale.step = units_per_second / timescale.rate;
      return timescale;
    }
  }
  timescale.unit = "1 ps";
  return timescale;
}

}  // namespace nkm::capture
