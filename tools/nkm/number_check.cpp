/*
 * Builds CLI11 validators that accept a number only when the whole text is one and it lies within
 * given bounds. The public functions differ just in the bounds they pass to one shared builder,
 * whose range text serves both the help and the error message.
 */
#include "number_check.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace nkm::tool {

std::string NumberText(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", number);
  return text;
}

namespace {

CLI::Validator FiniteRange(double least, double most, bool above_least) {
  const std::string range = above_least
                                ? "above " + NumberText(least) + " and at most " + NumberText(most)
                                : "from " + NumberText(least) + " to " + NumberText(most);
  return CLI::Validator(
      [=](std::string& input) -> std::string {
        const char* start = input.c_str();
        char* end = nullptr;
        errno = 0;
        const double number = std::strtod(start, &end);
        // `end` must have moved and reached the end of the text, which refuses "" and "5s". ERANGE
        // refuses 1e999; errno is cleared above because strtod does not reset it on success.
        const bool in_range = end != start && *end == '\0' && errno != ERANGE &&
                              std::isfinite(number) && number <= most &&
                              (above_least ? number > least : number >= least);
        return in_range ? std::string() : input + " is not a number " + range;
      },
      range);
}

}  // namespace

CLI::Validator NumberFrom(double least, double most) {
  return FiniteRange(least, most, false);
}

CLI::Validator PositiveUpTo(double most) {
  return FiniteRange(0, most, true);
}

CLI::Validator NonNegativeUpTo(double most) {
  return FiniteRange(0, most, false);
}

}  // namespace nkm::tool
