// The VCD time unit for a word rate. A unit is 1, 10 or 100 of s, ms, us, ns
// or ps; the coarsest one that divides the word period exactly is taken, so
// every word lands on an exact time. A period that no unit down to 1 ps
// divides (a rate with a prime factor other than 2 and 5, such as 3 words/s)
// is counted in 1 ps, and each word's time rounded to the nearest picosecond:
// no error builds up over a long capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nkm::capture {

struct VcdTimescale {
  std::string unit;      // as $timescale writes it: "10 ns"
  uint64_t unit_ps = 1;  // the unit in picoseconds
  uint64_t rate = 0;     // words per second, a whole number
  uint64_t step = 0;     // units per word when exact, else 0

  // The time of word `index`, in units.
  uint64_t TimeOf(uint64_t index) const;
};

// Nothing for a rate below 1 word/s or above 10^12 (finer than 1 ps).
std::optional<VcdTimescale> VcdTimescaleFor(double rate);

}  // namespace nkm::capture
