#include "trigger_condition.h"

#include <nkm7api.h>

#include <charconv>

namespace nkm::trigger {

namespace {

constexpr std::string_view kForm =
    "inN=0, inN=1, inN=r, inN=f, inN=e (N 0 to 31), start_mark or second_mark";

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Adds one part to `condition`; the reason it cannot, or empty.
std::string AddPart(std::string_view part, TriggerCondition& condition) {
  if (part.empty()) return "an empty part (two commas, or one at an end)";
  if (part == "start_mark" || part == "second_mark") {
    const uint32_t flag = part == "start_mark" ? NKM7_MARK_START_FLAG : NKM7_MARK_SECOND_FLAG;
    if ((condition.mark_mask & flag) != 0) return Quoted(part) + " is given twice";
    condition.mark_mask |= flag;
    return {};
  }
  const std::size_t equals = part.find('=');
  const std::string_view name = part.substr(0, equals);
  if (equals == std::string_view::npos || !name.starts_with("in")) {
    return Quoted(part) + " is not one of " + std::string(kForm);
  }
  const std::string_view digits = name.substr(2);
  unsigned line = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), line);
  if (digits.empty() || failure != std::errc() || end != digits.data() + digits.size() ||
      line > 31 || (digits.size() > 1 && digits[0] == '0')) {
    return Quoted(part) + ": " + Quoted(name) + " is no line; the lines are in0 to in31";
  }
  const std::string_view value = part.substr(equals + 1);
  const uint32_t bit = 1u << line;
  if (((condition.level_mask | condition.edge_mask) & bit) != 0) {
    return Quoted(part) + ": " + std::string(name) + " is given twice";
  }
  if (value == "0" || value == "1" || value == "r" || value == "f") {
    condition.level_mask |= bit;
    if (value == "1" || value == "r") condition.level_value |= bit;
    if (value == "r" || value == "f") condition.edge_mask |= bit;
  } else if (value == "e") {
    condition.edge_mask |= bit;
  } else {
    return Quoted(part) + ": " + Quoted(value) + " is not 0, 1, r, f or e";
  }
  return {};
}

}  // namespace

std::optional<TriggerCondition> ParseTriggerCondition(std::string_view text, std::string& error) {
  TriggerCondition condition;
  condition.text = text;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    const std::string reason = AddPart(text.substr(from, comma - from), condition);
    if (!reason.empty()) {
      error = "bad trigger " + Quoted(text) + ": " + reason;
      return std::nullopt;
    }
    if (comma == std::string_view::npos) return condition;
    from = comma + 1;
  }
}

}  // namespace nkm::trigger
