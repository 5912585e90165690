// A trigger condition in the form sigrok-cli users type: `in3=r,in5=1`, each
// part a line's level (0, 1) or edge (r rising, f falling, e either) or a mark
// flag (start_mark, second_mark), all of them on the same word. With modules
// recorded in step a part may name its module's slot first (`s4.in3=r`);
// every part then names the same one, as a word is one module's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nkm::trigger {

// A word meets the condition when its lines in `level_mask` equal those of
// `level_value`, its lines in `edge_mask` differ from the word before (a
// rising line is an edge and a level 1), and its mark word carries every flag
// in `mark_mask`. A word with no word before it meets no edge.
struct TriggerCondition {
  uint32_t level_mask = 0;
  uint32_t level_value = 0;
  uint32_t edge_mask = 0;
  uint32_t mark_mask = 0;
  int slot = 0;      // the module's slot the parts named, 0 when they named none
  std::string text;  // as typed, for the summary and the files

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
