// The timing of each line of one module's words, measured as the words come:
// edges, periods, pulse widths, duty cycle, glitches and the words since the
// last edge. A word's 32 lines are taken at once: its XOR with the word before
// names the lines that changed, and only those are visited, so that words
// where nothing changes cost one compare.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace nkm::measure {

inline constexpr int kLines = 32;
inline constexpr int kHistogramBins = 64;  // bin b: widths 2^b to 2^(b+1)-1 words
inline constexpr uint64_t kNone = UINT64_MAX;

struct LineResult {
  uint64_t rising = 0;
  uint64_t falling = 0;
  uint64_t periods = 0;  // whole periods, rising edge to rising edge
  uint64_t period_min = 0;
  uint64_t period_max = 0;
  double period_mean = 0;
  uint64_t high_pulses = 0;  // whole pulses, both edges seen
  uint64_t high_min = 0;
  uint64_t high_max = 0;
  uint64_t low_pulses = 0;
  uint64_t low_min = 0;
  uint64_t low_max = 0;
  // High words over the words from the first rising edge to the last, of
  // each stretch without a break; negative without a whole period.
  double duty = -1;
  uint64_t glitches = 0;          // whole pulses shorter than the glitch width
  uint64_t words_since_edge = 0;  // at the end; every word measured when no edge came
  int level = 0;                  // of the last word
  std::array<uint64_t, kHistogramBins> high_histogram{};
  std::array<uint64_t, kHistogramBins> low_histogram{};
};

class LineMeasure {
 public:
  // `glitch`: pulses shorter than that many words are glitches (0: none is).
  LineMeasure(uint32_t lines, uint64_t glitch, bool histogram);

  // The next words, in order.
  void Feed(std::span<const uint32_t> words);
  // Words were lost before the next word fed: no edge or pulse spans it.
  void Break();

  uint64_t words() const { return words_; }
  uint32_t lines() const { return lines_; }
  uint64_t glitch() const { return glitch_; }
  bool histogram() const { return histogram_; }
  // The results at this point, of a line asked for.
  LineResult Result(int line) const;

 private:
  // Kept so that an edge takes no branch on its direction, which on busy
  // lines is as good as random: each pair is indexed by the pulse that ends
  // (0 low, at a rising edge; 1 high, at a falling one).
  struct State {
    uint64_t last_edge = kNone;
    uint64_t last_rise = kNone;
    uint64_t run_first_rise = kNone;  // in this stretch without a break
    uint64_t run_high = 0;            // high words from run_first_rise to the last fall
    uint64_t run_high_at_rise = 0;    // ... to the last rise
    uint64_t duty_high = 0;           // of stretches before the last break
    uint64_t duty_span = 0;
    uint64_t edges[2] = {0, 0};  // falling, rising
    uint64_t pulses[2] = {0, 0};
    uint64_t pulse_min[2] = {kNone, kNone};
    uint64_t pulse_max[2] = {0, 0};
    uint64_t periods = 0;
    uint64_t period_min = kNone;
    uint64_t period_max = 0;
    uint64_t period_sum = 0;
    uint64_t glitches = 0;
  };
  // Apart from the states, which an edge always touches: 32 states stay
  // within a few KiB of cache, the histograms are 32 KiB.
  using Histograms = std::array<std::array<uint64_t, kHistogramBins>, 2>;
  void Edge(int line, bool rising, uint64_t at);

  uint32_t lines_;
  uint64_t glitch_;
  bool histogram_;
  uint64_t words_ = 0;
  bool have_previous_ = false;
  uint32_t edge_known_ = 0;  // lines whose last edge is in this stretch
  uint32_t previous_ = 0;
  std::array<State, kLines> states_{};
  std::array<Histograms, kLines> histograms_{};
};

// Parses a set of lines, "0-31", "3", "0,4-7", into a mask; false with the
// reason in `error` for anything else.
bool ParseLines(const std::string& text, uint32_t& mask, std::string& error);

// The results of every line of `mask` as JSON, rate in words a second.
std::string ResultsJson(const LineMeasure& measure, double rate);

}  // namespace nkm::measure
