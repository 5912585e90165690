/*
 * Turns a typed trigger such as `s4.in3=r,in5=1` into the masks, slot and width part that the scan
 * works from. The text is cut at its commas, and each part loses its slot before its test sets
 * mask bits or the width. All parts write into one condition, so a later part is checked against
 * what the earlier ones set. The first part refused ends the parse with its reason, and the
 * half-filled condition is dropped.
 */
#include "trigger_condition.h"

#include <nkm7api.h>
#include <nkmapi.h>

#include <algorithm>
#include <charconv>

namespace nkm::trigger {

namespace {

constexpr std::string_view kForm =
    "inN=0, inN=1, inN=r, inN=f, inN=e, a width inN=h<W (h, l or p, < or >) or inN=idle>W "
    "(N 0 to 31), start_mark or second_mark, "
    "any of them after a module's slot (s4.in3=r)";

std::string Quoted(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// The number `digits` is in full, with no leading zero, or nothing.
template <typename Unsigned = unsigned>
std::optional<Unsigned> Number(std::string_view digits) {
  // For an unsigned type from_chars takes no sign or leading space and stops at the first
  // character that is no digit, so the check on `end` refuses `12x`. A number too large for the
  // type comes back as a failure. `0` passes, `007` does not.
  Unsigned number = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || failure != std::errc() || end != digits.data() + digits.size() ||
      (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  return number;
}

// Whether a part's value is a width's (a level, then < or >), so that its
// errors speak of widths.
bool IsWidth(std::string_view value) {
  // Only what stands before the first sign is looked at: `h<` and `h<abc` count as widths and get
  // AddWidth's message, while `x<5` is left to AddTest's.
  const std::size_t sign = value.find_first_of("<>");
  if (sign == std::string_view::npos) return false;
  const std::string_view level = value.substr(0, sign);
  return level == "h" || level == "l" || level == "p" || level == "idle";
}

// Adds the width part `value` (its line `line`) to `condition`; the reason it
// cannot, or empty.
std::string AddWidth(std::string_view value, unsigned line, std::string_view typed,
                     TriggerCondition& condition) {
  if (condition.width) {
    return Quoted(typed) + ": a condition takes one width part, and in" +
           std::to_string(condition.width->line) + " has one";
  }
  const std::size_t sign = value.find_first_of("<>");
  const std::string_view level = value.substr(0, sign);
  const bool shorter = value[sign] == '<';
  WidthTest width;
  width.line = line;
  width.level = level == "h"   ? WidthTest::Level::kHigh
                : level == "l" ? WidthTest::Level::kLow
                               : WidthTest::Level::kEither;
  width.kind = level == "idle" ? WidthTest::Kind::kIdle
               : shorter       ? WidthTest::Kind::kShorter
                               : WidthTest::Kind::kLonger;
  if (level == "idle" && shorter) {
    return Quoted(typed) + ": idle takes > only (no edge for more than W words)";
  }
  // `h<2` asks for a pulse of exactly one word, the least there is, and `h>1` triggers on a
  // pulse's second word. The number is read as 64 bits because kMaxWidthWords is 2^48.
  const uint64_t least = shorter ? 2 : 1;
  const std::optional<uint64_t> words = Number<uint64_t>(value.substr(sign + 1));
  if (!words || *words < least || *words > kMaxWidthWords) {
    return Quoted(typed) + ": " + Quoted(value.substr(sign + 1)) + " is no width; W is " +
           std::to_string(least) + " to " + std::to_string(kMaxWidthWords) + " words" +
           (shorter ? " (no pulse is shorter than 1 word)" : "");
  }
  width.words = *words;
  condition.width = width;
  return {};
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
  // Refusing lines above 31 also keeps the shift below defined. `in03` is refused too, so a line
  // has one spelling.
  const std::optional<unsigned> line = Number(name.substr(2));
  if (!line || *line > 31) {
    return Quoted(typed) + ": " + Quoted(name) + " is no line; the lines are in0 to in31";
  }
  const std::string_view value = test.substr(equals + 1);
  const uint32_t bit = 1u << *line;
  // A width part sets no mask bit, so its line has to be compared by itself; `in3=1,in3=h<5` is
  // refused in either order.
  if (((condition.level_mask | condition.edge_mask) & bit) != 0 ||
      (condition.width && condition.width->line == *line)) {
    return Quoted(typed) + ": " + std::string(name) + " is given twice";
  }
  if (IsWidth(value)) return AddWidth(value, *line, typed, condition);
  // For `in3=r` level_mask, level_value and edge_mask all get 8, so Meets wants bit 3 set now and
  // clear in the word before. `f` leaves level_value at 0, and `e` sets edge_mask alone, so either
  // direction meets it.
  if (value == "0" || value == "1" || value == "r" || value == "f") {
    condition.level_mask |= bit;
    if (value == "1" || value == "r") condition.level_value |= bit;
    if (value == "r" || value == "f") condition.edge_mask |= bit;
  } else if (value == "e") {
    condition.edge_mask |= bit;
  } else {
    return Quoted(typed) + ": " + Quoted(value) +
           " is not 0, 1, r, f, e or a width (h<W, h>W, l<W, l>W, p<W, p>W, idle>W)";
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
  // With no '=' find gives npos, larger than any dot's place, so `s4.start_mark` still has its
  // slot taken off.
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
    // In the second case one of the two slots is 0, so their sum is the one named:
    // `s4.in3=r,in5=1` gives 4 + 0 and prints s4.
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
    // On the last part comma is npos, and substr cuts the huge count to what is left. After a
    // trailing comma `from` equals the size, which substr allows, and the empty part is refused,
    // as is an empty text.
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
