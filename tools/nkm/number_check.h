// Checks for the options that take a number with a fraction. CLI11's own
// checks let NaN through (every comparison with it is false) and infinity
// past any "positive" check, which would ask a stream for 2^63 words or end
// a watch at once: these refuse anything that is not a finite number in the
// range the help gives, as a usage error.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace nkm::tool {

// A finite number from `least` to `most`.
CLI::Validator NumberFrom(double least, double most);
// A finite number above 0 and at most `most`.
CLI::Validator PositiveUpTo(double most);
// A finite number from 0 to `most`.
CLI::Validator NonNegativeUpTo(double most);

// `number` as messages give it: its digits in full, with no trailing zeros.
std::string NumberText(double number);

// The longest time --seconds takes: about 115 days, and at the top stream
// rate fewer words than --words takes.
constexpr double kMaxSeconds = 1e7;

}  // namespace nkm::tool
