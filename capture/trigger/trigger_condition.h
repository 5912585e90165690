// A trigger condition in the form sigrok-cli users type: `in3=r,in5=1`, each
// part a line's level (0, 1) or edge (r rising, f falling, e either) or a mark
// flag (start_mark, second_mark), all of them on the same word, or how long a
// line held its level (`in3=h<100`, see WidthTest). With modules
// recorded in step a part may name its module's slot first (`s4.in3=r`);
// every part then names the same one, as a word is one module's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nkm::trigger {

// A part on how long a line holds a level: a pulse's width is the count of
// its words, from the edge that starts it (its first word) up to the edge
// that ends it (the first word after it). Only a pulse whose both edges came
// with no break between is measured; `idle` counts from the first word after
// the stream's start or a break as well.
//   inN=h<W, l<W, p<W  a high, low or either pulse shorter than W words (W 2
//                      or more): the trigger word is the edge that ends it.
//   inN=h>W, l>W, p>W  one longer than W words (W 1 or more): the trigger word
//                      is its (W+1)th word, where it has got longer than W.
//   inN=idle>W         no edge on the line for more than W words: the trigger
//                      word is the (W+1)th word since the last edge (or since
//                      the start or a break), whatever the level.
// A condition holds at most one width part; its other parts must hold on the
// width part's trigger word.
struct WidthTest {
  enum class Level : uint8_t { kHigh, kLow, kEither };
  enum class Kind : uint8_t { kShorter, kLonger, kIdle };
  unsigned line = 0;
  Level level = Level::kEither;
  Kind kind = Kind::kShorter;
  uint64_t words = 0;  // W

  // Whether a pulse at `high` (its level) fits the part's level.
  bool Fits(bool high) const { return level == Level::kEither || high == (level == Level::kHigh); }
};

// The largest W a width part takes: as far as the server's fault offsets go.
constexpr uint64_t kMaxWidthWords = uint64_t{1} << 48;

// A word meets the condition when its lines in `level_mask` equal those of
// `level_value`, its lines in `edge_mask` differ from the word before (a
// rising line is an edge and a level 1), and its mark word carries every flag
// in `mark_mask`. A word with no word before it meets no edge.
struct TriggerCondition {
  uint32_t level_mask = 0;
  uint32_t level_value = 0;
  uint32_t edge_mask = 0;
  uint32_t mark_mask = 0;
  std::optional<WidthTest> width;  // the width part, if any (the masks hold the others)
  int slot = 0;                    // the module's slot the parts named, 0 when they named none
  std::string text;                // as typed, for the summary and the files

  bool Meets(uint32_t word, uint32_t mark) const {
    return ((word ^ level_value) & level_mask) == 0 && (mark & mark_mask) == mark_mask;
  }
  bool Meets(uint32_t before, uint32_t word, uint32_t mark) const {
    return Meets(word, mark) && ((before ^ word) & edge_mask) == edge_mask;
  }
};

// The condition, or nothing and a one-line reason in `error` that names the
// part it could not take.
std::optional<TriggerCondition> ParseTriggerCondition(std::string_view text, std::string& error);

}  // namespace nkm::trigger
