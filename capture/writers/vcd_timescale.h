// The VCD time unit for a word rate. A unit is 1, 10 or 100 of s, ms, us, ns
// or ps. The coarsest one is taken that either divides the word period
// exactly, so every word lands on an exact time, or is at most a fiftieth of
// the period, so that each word's time rounded to the nearest unit (half a
// unit off at most) is within 1 % of a word period of its exact time: 3 M
// words/s, whose period no unit divides, is counted in 1 ns, 7 words/s in
// 1 ms. A time is rounded for each word on its own, so no error builds up
// over a long capture; and a reader that makes one sample a unit (sigrok)
// makes few samples a word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nkm::capture {

struct VcdTimescale {
  std::string unit;      // as $timescale writes it: "10 ns"
  uint64_t unit_ps = 1;  // the unit in picoseconds
  uint64_t units_per_second = 0;
  uint64_t rate = 0;  // words per second, a whole number
  uint64_t step = 0;  // units per word when exact, else 0

  // The time of word `index`, in units.
  uint64_t TimeOf(uint64_t index) const;
};

// Nothing for a rate below 1 word/s, or one whose period neither 1 ps
// divides nor is 50 ps long at least (past 2 * 10^10 words/s).
std::optional<VcdTimescale> VcdTimescaleFor(double rate);

}  // namespace nkm::capture
