#include "trigger_condition.h"

#include <nkm7api.h>
#include <nkmapi.h>

#include <algorithm>
#include <charconv>

namespace nkm::trigger {

namespace {

constexpr std::string_view kForm =
    "inN=0, inN=1, inN=r, inN=f, inN=e (N 0 to 31), start_mark or second_mark, "
    "any of them after a module's slot (s4.in3=r)";

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The number `digits` is in full, with no leading zero, or nothing.
std::optional<unsigned> Number(std::string_view digits) {
  unsigned number = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || failure != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  return number;
}

// Adds what a part asks of the word, `test` (the part as typed, `typed`, with
// its slot taken off), to `condition`; the reason it cannot, or empty.
std::string AddTest(std::string_view test, std::string_view typed, TriggerCondition& condition) {
  if (test == "start_mark" || test == "second_mark") {
    const uint32_t flag = test == "start_mark" ? NKM7_MARK_START_FLAG : NKM7_MARK_SECOND_FLAG;
    if ((condition.mark_mask & flag) != 0) return Quoted(typed) + " is given twice";
    condition.mark_mask |= flag;
    return {};
  }
  const std::size_t equals = test.find('=');
  const std::string_view name = test.substr(0, equals);
  if (equals == std::string_view::npos || !name.starts_with("in")) {
    return Quoted(typed) + " is not one of " + std::string(kForm);
  }
  const std::optional<unsigned> line = Number(name.substr(2));
  if (!line || *line > 31) {
    return Quoted(typed) + ": " + Quoted(name) + " is no line; the lines are in0 to in31";
  }
  const std::string_view value = test.substr(equals + 1);
  const uint32_t bit = 1u << *line;
  if (((condition.level_mask | condition.edge_mask) & bit) != 0) {
    return Quoted(typed) + ": " + std::string(name) + " is given twice";
  }
  if (value == "0" || value == "1" || value == "r" || value == "f") {
    condition.level_mask |= bit;
    if (value == "1" || value == "r") condition.level_value |= bit;
    if (value == "r" || value == "f") condition.edge_mask |= bit;
  } else if (value == "e") {
    condition.edge_mask |= bit;
  } else {
    return Quoted(typed) + ": " + Quoted(value) + " is not 0, 1, r, f or e";
  }
  return {};
}

std::string SlotName(int slot) {
  return "s" + std::to_string(slot);
}

// Adds one part to `condition`, the first part of the condition when `first`,
// whose slot (or none) every later part must name too: a word is one
// module's. The reason it cannot, or empty.
std::string AddPart(std::string_view part, bool first, TriggerCondition& condition) {
  if (part.empty()) return "an empty part (two commas, or one at an end)";
  std::string_view test = part;
  int slot = 0;
  // A '.' after the '=' is the value's, which AddTest refuses.
  const std::size_t dot = part.find('.');
  if (dot != std::string_view::npos && dot < part.find('=')) {
    const std::string_view name = part.substr(0, dot);
    const std::optional<unsigned> number =
        name.starts_with('s') ? Number(name.substr(1)) : std::nullopt;
    if (!number || *number < 1 || *number > NKM_SLOT_COUNT) {
      return Quoted(part) + ": " + Quoted(name) + " is no slot; the slots are s1 to s" +
             std::to_string(NKM_SLOT_COUNT);
    }
    slot = static_cast<int>(*number);
    test = part.substr(dot + 1);
    if (test.empty()) return Quoted(part) + ": nothing after the slot";
  }
  if (first) {
    condition.slot = slot;
  } else if (slot != condition.slot) {
    const std::string named =
        condition.slot != 0 && slot != 0
            ? SlotName(condition.slot) + " and " + SlotName(slot) + " both named"
            : SlotName(condition.slot + slot) +
                  " named in one part and no slot in another: name it in every part or in none";
    return Quoted(part) + ": a condition looks at one module's word; " + named;
  }
  return AddTest(test, part, condition);
}

}  // namespace

std::optional<TriggerCondition> ParseTriggerCondition(std::string_view text, std::string& error) {
  TriggerCondition condition;
  condition.text = text;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    const std::string reason = AddPart(text.substr(from, comma - from), from == 0, condition);
    if (!reason.empty()) {
      error = "bad trigger " + Quoted(text) + ": " + reason;
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return condition;
    from = comma + 1;
  }
}

}  // namespace nkm::trigger
