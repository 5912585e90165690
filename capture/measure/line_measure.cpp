#include "line_measure.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace nkm::measure {

LineMeasure::LineMeasure(uint32_t lines, uint64_t glitch, bool histogram)
    : lines_(lines), glitch_(glitch), histogram_(histogram) {}

void LineMeasure::Feed(std::span<const uint32_t> words) {
  if (words.empty()) return;
  std::size_t i = 0;
  if (!have_previous_) {
    previous_ = words[0];
    have_previous_ = true;
    i = 1;
  }
  uint32_t previous = previous_;
  const uint32_t lines = lines_;
  for (; i < words.size(); ++i) {
    const uint32_t word = words[i];
    uint32_t changed = (word ^ previous) & lines;
    previous = word;
    while (changed != 0) {
      const int line = std::countr_zero(changed);
      changed &= changed - 1;
      Edge(line, ((word >> line) & 1u) != 0, words_ + i);
    }
  }
  previous_ = previous;
  words_ += words.size();
}

void LineMeasure::Break() {
  for (State& state : states_) {
    if (state.run_first_rise != kNone) {
      state.duty_high += state.run_high_at_rise;
      state.duty_span += state.last_rise - state.run_first_rise;
    }
    const uint64_t duty_high = state.duty_high;
    const uint64_t duty_span = state.duty_span;
    const uint64_t period_sum = state.period_sum;
    const uint64_t last_edge = state.last_edge;
    state = State{};
    state.duty_high = duty_high;
    state.duty_span = duty_span;
    state.period_sum = period_sum;
    // The words since the last edge still count across a break.
    state.last_edge = last_edge;
  }
  edge_known_ = 0;
  have_previous_ = false;
}

void LineMeasure::Pulse(bool high, uint64_t width, LineResult& result) {
  if (high) {
    result.high_min = result.high_pulses == 0 ? width : std::min(result.high_min, width);
    result.high_max = std::max(result.high_max, width);
    ++result.high_pulses;
  } else {
    result.low_min = result.low_pulses == 0 ? width : std::min(result.low_min, width);
    result.low_max = std::max(result.low_max, width);
    ++result.low_pulses;
  }
  if (width < glitch_) ++result.glitches;
  if (histogram_) {
    const int bin = std::bit_width(width) - 1;
    ++(high ? result.high_histogram : result.low_histogram)[static_cast<std::size_t>(bin)];
  }
}

void LineMeasure::Edge(int line, bool rising, uint64_t at) {
  State& state = states_[static_cast<std::size_t>(line)];
  LineResult& result = results_[static_cast<std::size_t>(line)];
  const bool known = ((edge_known_ >> line) & 1u) != 0;
  if (rising) {
    ++result.rising;
    if (known) Pulse(false, at - state.last_edge, result);
    if (state.last_rise != kNone) {
      const uint64_t period = at - state.last_rise;
      result.period_min = result.periods == 0 ? period : std::min(result.period_min, period);
      result.period_max = std::max(result.period_max, period);
      ++result.periods;
      state.period_sum += period;
      state.run_high_at_rise = state.run_high;
    } else {
      state.run_first_rise = at;
      state.run_high = 0;
      state.run_high_at_rise = 0;
    }
    state.last_rise = at;
  } else {
    ++result.falling;
    if (known) Pulse(true, at - state.last_edge, result);
    if (state.last_rise != kNone) state.run_high += at - state.last_rise;
  }
  state.last_edge = at;
  edge_known_ |= 1u << line;
}

LineResult LineMeasure::Result(int line) const {
  const auto index = static_cast<std::size_t>(line);
  const State& state = states_[index];
  LineResult result = results_[index];
  if (result.periods > 0) {
    result.period_mean =
        static_cast<double>(state.period_sum) / static_cast<double>(result.periods);
  }
  uint64_t high = state.duty_high;
  uint64_t span = state.duty_span;
  if (state.run_first_rise != kNone) {
    high += state.run_high_at_rise;
    span += state.last_rise - state.run_first_rise;
  }
  if (span > 0) result.duty = static_cast<double>(high) / static_cast<double>(span);
  result.words_since_edge = state.last_edge == kNone ? words_ : words_ - state.last_edge;
  result.level = have_previous_ ? static_cast<int>((previous_ >> line) & 1u) : 0;
  return result;
}

namespace {

bool ParseNumber(const std::string& text, int& value) {
  if (text.empty() || text.size() > 2) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  value = std::atoi(text.c_str());
  return value < kLines;
}

}  // namespace

bool ParseLines(const std::string& text, uint32_t& mask, std::string& error) {
  mask = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    const std::string part =
        text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const std::size_t dash = part.find('-');
    int first = 0;
    int last = 0;
    const bool ok = dash == std::string::npos
                        ? ParseNumber(part, first) && ParseNumber(part, last)
                        : ParseNumber(part.substr(0, dash), first) &&
                              ParseNumber(part.substr(dash + 1), last) && first <= last;
    if (!ok) {
      error = "'" + part + "' is no line or range of lines 0 to 31 (as 0-31, 3, 0,4-7)";
      mask = 0;
      return false;
    }
    for (int line = first; line <= last; ++line) mask |= 1u << line;
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

std::string ResultsJson(const LineMeasure& measure, double rate) {
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (int line = 0; line < kLines; ++line) {
    if (((measure.lines() >> line) & 1u) == 0) continue;
    const LineResult r = measure.Result(line);
    nlohmann::ordered_json one;
    one["line"] = line;
    one["rising"] = r.rising;
    one["falling"] = r.falling;
    one["frequency_hz"] = r.periods > 0 && rate > 0 ? rate / r.period_mean : 0.0;
    one["periods"] = r.periods;
    auto words_or_null = [&](bool have, uint64_t value) {
      return have ? nlohmann::ordered_json(value) : nlohmann::ordered_json();
    };
    auto seconds_or_null = [&](bool have, double value) {
      return have && rate > 0 ? nlohmann::ordered_json(value / rate) : nlohmann::ordered_json();
    };
    const bool periods = r.periods > 0;
    one["period_min_words"] = words_or_null(periods, r.period_min);
    one["period_mean_words"] = periods ? nlohmann::ordered_json(r.period_mean) : nullptr;
    one["period_max_words"] = words_or_null(periods, r.period_max);
    one["period_min_s"] = seconds_or_null(periods, static_cast<double>(r.period_min));
    one["period_mean_s"] = seconds_or_null(periods, r.period_mean);
    one["period_max_s"] = seconds_or_null(periods, static_cast<double>(r.period_max));
    one["duty"] = r.duty >= 0 ? nlohmann::ordered_json(r.duty) : nullptr;
    one["high_pulses"] = r.high_pulses;
    one["high_min_words"] = words_or_null(r.high_pulses > 0, r.high_min);
    one["high_max_words"] = words_or_null(r.high_pulses > 0, r.high_max);
    one["low_pulses"] = r.low_pulses;
    one["low_min_words"] = words_or_null(r.low_pulses > 0, r.low_min);
    one["low_max_words"] = words_or_null(r.low_pulses > 0, r.low_max);
    one["glitches"] = r.glitches;
    one["words_since_edge"] = r.words_since_edge;
    one["level"] = r.level;
    if (measure.histogram()) {
      // Trailing empty bins left off: bin b counts widths 2^b to 2^(b+1)-1.
      auto bins = [](const std::array<uint64_t, kHistogramBins>& histogram) {
        std::size_t used = histogram.size();
        while (used > 0 && histogram[used - 1] == 0) --used;
        return nlohmann::ordered_json(
            std::vector<uint64_t>(histogram.begin(), histogram.begin() + static_cast<long>(used)));
      };
      one["high_histogram"] = bins(r.high_histogram);
      one["low_histogram"] = bins(r.low_histogram);
    }
    lines.push_back(std::move(one));
  }
  nlohmann::ordered_json all;
  all["words"] = measure.words();
  all["rate"] = rate;
  all["glitch_words"] = measure.glitch();
  all["lines"] = std::move(lines);
  return all.dump();
}

}  // namespace nkm::measure
