/*
 * Measures selected bit lines in a stream of 32-bit words, then parses line lists and writes the
 * results as JSON. Feed turns each changed bit into a call to Edge, which updates that line's
 * counters; Result reads them without changing anything, so it may be called mid-stream. Positions
 * are indexes into the words fed so far, so lost words add nothing to them. Break has to come
 * between the Feed calls on either side of a gap, or the jump in levels is counted as edges.
 */
#include "line_measure.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace nkm::measure {

LineMeasure::LineMeasure(uint32_t lines, uint64_t glitch, bool histogram)
    : lines_(lines), glitch_(glitch), histogram_(histogram) {}

// The last word is carried over in previous_, so the results don't depend on how the stream is cut
// into spans.
void LineMeasure::Feed(std::span<const uint32_t> words) {
  if (words.empty()) return;
  std::size_t i = 0;
  // The first word, at the start or after a break, is only a baseline: it is counted in words_ but
  // makes no edge, whatever its levels.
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
    // Closes the stretch's duty before its marks are reset. A single rise adds zero to both sums,
    // and a second Break in a row adds nothing.
    if (state.run_first_rise != kNone) {
      state.duty_high += state.run_high_at_rise;
      state.duty_span += state.last_rise - state.run_first_rise;
    }
    state.last_rise = kNone;
    state.run_first_rise = kNone;
    state.run_high = 0;
    state.run_high_at_rise = 0;
    // last_edge stays: the words since the last edge count across a break.
  }
  edge_known_ = 0;
  have_previous_ = false;
}

void LineMeasure::Edge(int line, bool rising, uint64_t at) {
  State& state = states_[static_cast<std::size_t>(line)];
  const auto ending = static_cast<std::size_t>(!rising);  // the pulse this edge ends
  ++state.edges[static_cast<std::size_t>(rising)];
  // After a break last_edge still holds an old position, so this bit, not last_edge, decides
  // whether a whole pulse was seen.
  if (((edge_known_ >> line) & 1u) != 0) {
    const uint64_t width = at - state.last_edge;
    ++state.pulses[ending];
    state.pulse_min[ending] = std::min(state.pulse_min[ending], width);
    state.pulse_max[ending] = std::max(state.pulse_max[ending], width);
    state.glitches += width < glitch_ ? 1 : 0;
    // Two edges of a line are at least one word apart, so width is never 0 and the index never
    // negative. Width 5 has bit width 3 and goes to bin 2.
    if (histogram_) {
      ++histograms_[static_cast<std::size_t>(line)][ending]
                   [static_cast<std::size_t>(std::bit_width(width) - 1)];
    }
  }
  const bool rose_before = state.last_rise != kNone;
  // Without an earlier rise this subtraction wraps, which does no harm because each use below is
  // guarded by rose_before.
  const uint64_t since_rise = at - state.last_rise;
  const bool period = rising && rose_before;
  state.periods += period ? 1 : 0;
  state.period_sum += period ? since_rise : 0;
  state.period_min = period ? std::min(state.period_min, since_rise) : state.period_min;
  state.period_max = period ? std::max(state.period_max, since_rise) : state.period_max;
  // Freezes the high words at a rise so that a later, unfinished period stays out of the duty.
  // Rises at 10 and 20 with falls at 13 and 24 give run_high 7 but run_high_at_rise 3, over a span
  // of 10: duty 0.3.
  state.run_high_at_rise = period ? state.run_high : state.run_high_at_rise;
  state.run_high += !rising && rose_before ? since_rise : 0;
  if (rising && !rose_before) {
    state.run_first_rise = at;
    state.run_high = 0;
    state.run_high_at_rise = 0;
  }
  // Must follow the period and high-time sums, which need the previous rise.
  state.last_rise = rising ? at : state.last_rise;
  state.last_edge = at;
  edge_known_ |= 1u << line;
}

// `line` must be 0 to 31; it is not checked here.
LineResult LineMeasure::Result(int line) const {
  const State& state = states_[static_cast<std::size_t>(line)];
  LineResult result;
  result.falling = state.edges[0];
  result.rising = state.edges[1];
  result.low_pulses = state.pulses[0];
  result.high_pulses = state.pulses[1];
  // Until a pulse is counted the stored minimum is kNone, so it is copied only with a count and
  // the result otherwise stays 0.
  if (result.low_pulses > 0) {
    result.low_min = state.pulse_min[0];
    result.low_max = state.pulse_max[0];
  }
  if (result.high_pulses > 0) {
    result.high_min = state.pulse_min[1];
    result.high_max = state.pulse_max[1];
  }
  result.low_histogram = histograms_[static_cast<std::size_t>(line)][0];
  result.high_histogram = histograms_[static_cast<std::size_t>(line)][1];
  result.glitches = state.glitches;
  result.periods = state.periods;
  if (state.periods > 0) {
    result.period_min = state.period_min;
    result.period_max = state.period_max;
    result.period_mean = static_cast<double>(state.period_sum) / static_cast<double>(state.periods);
  }
  uint64_t high = state.duty_high;
  uint64_t span = state.duty_span;
  // Adds the open stretch as Break would, but to local copies, so a later Break doesn't count it
  // twice.
  if (state.run_first_rise != kNone) {
    high += state.run_high_at_rise;
    span += state.last_rise - state.run_first_rise;
  }
  if (span > 0) result.duty = static_cast<double>(high) / static_cast<double>(span);
  // The edge's own word counts: an edge at index 7 with 10 words fed gives 3.
  result.words_since_edge = state.last_edge == kNone ? words_ : words_ - state.last_edge;
  // Right after a break no word is held, so the level reads 0 until the next one is fed.
  result.level = have_previous_ ? static_cast<int>((previous_ >> line) & 1u) : 0;
  return result;
}

namespace {

bool ParseNumber(const std::string& text, int& value) {
  // Two digits at most keep atoi far from overflow; "07" passes as 7, while "32" fails the range
  // test below.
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
    // A lone number is parsed into both ends, making a range of one. Empty parts fail, so "", "3,"
    // and "-5" are refused, as is "1-2-3", whose second half is too long.
    const bool ok = dash == std::string::npos
                        ? ParseNumber(part, first) && ParseNumber(part, last)
                        : ParseNumber(part.substr(0, dash), first) &&
                              ParseNumber(part.substr(dash + 1), last) && first <= last;
    if (!ok) {
      error = "'" + part + "' is no line or range of lines 0 to 31 (as 0-31, 3, 0,4-7)";
      mask = 0;
      return false;
    }
    // Ranges may overlap, since bits are only set: "0,4-7" gives 0xF1.
    for (int line = first; line <= last; ++line) mask |= 1u << line;
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

// Keys keep the order in which they are set here. With a rate of 0 or less the times in seconds
// are null and the frequency 0, while the word counts are still written.
std::string ResultsJson(const LineMeasure& measure, double rate) {
  nlohmann::ordered_json lines = nlohmann::ordered_json::array();
  for (int line = 0; line < kLines; ++line) {
    if (((measure.lines() >> line) & 1u) == 0) continue;
    const LineResult r = measure.Result(line);
    nlohmann::ordered_json one;
    one["line"] = line;
    one["rising"] = r.rising;
    one["falling"] = r.falling;
    // A rate of 1000000 with a mean period of 250 words gives 4000 Hz.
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
    // Result leaves duty at -1 when there is no whole period, which becomes null here.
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
