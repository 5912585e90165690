#include "vcd_timescale.h"

#include <array>
#include <cmath>

namespace nkm::capture {

namespace {

constexpr uint64_t kPicosecondsPerSecond = 1'000'000'000'000;
// Half a unit, the most a rounded time is off, is then 1 % of a period.
constexpr uint64_t kUnitsAPeriodAtLeast = 50;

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
  // Nearest unit: (index * units_per_second + rate / 2) / rate, in halves.
  const Wide twice = static_cast<Wide>(index) * 2 * units_per_second + rate;
  return static_cast<uint64_t>(twice / (Wide{2} * rate));
}

std::optional<VcdTimescale> VcdTimescaleFor(double rate) {
  if (!std::isfinite(rate) || rate < 0.5 || rate > static_cast<double>(kPicosecondsPerSecond)) {
    return std::nullopt;
  }
  VcdTimescale timescale;
  timescale.rate = static_cast<uint64_t>(std::llround(rate));
  __extension__ using Wide = unsigned __int128;
  for (const Unit& unit : kUnits) {
    if (unit.ps > kPicosecondsPerSecond / timescale.rate) continue;
    const uint64_t units_per_second = kPicosecondsPerSecond / unit.ps;
    const bool exact = units_per_second % timescale.rate == 0;
    // A unit of at most a fiftieth of the period: unit * 50 <= 10^12 / rate.
    const bool fine =
        Wide{unit.ps} * kUnitsAPeriodAtLeast * timescale.rate <= Wide{kPicosecondsPerSecond};
    if (!exact && !fine) continue;
    timescale.unit = unit.name;
    timescale.unit_ps = unit.ps;
    timescale.units_per_second = units_per_second;
    timescale.step = exact ? units_per_second / timescale.rate : 0;
    return timescale;
  }
  return std::nullopt;
}

}  // namespace nkm::capture
