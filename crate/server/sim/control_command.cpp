/*
 * Turns one JSON object into a typed ControlCommand, or into an error text that says what is
 * wrong. ParseControlCommand checks the shape and the command name, then hands the object to the
 * parser for that command. Each parser first refuses unknown fields, then reads and checks its
 * values, with ReadTarget for crate and slot, and returns a command only when all of that
 * succeeded. Errors travel through the reference parameter, and nothing is applied here. The
 * remaining functions translate operation names or answer questions about a finished command.
 */
#include "sim/control_command.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "nkm/wire/crate_facts.h"

namespace nkm::server {

namespace {

using json = nlohmann::json;

// False with `error` naming the first field that the command does not take,
// so that a misspelt "count" does not leave a fault that never ends.
bool OnlyFields(const json& o, std::initializer_list<std::string_view> fields, std::string& error) {
  // The object must already hold "command" as a string, which ParseControlCommand has checked; the
  // at() below relies on it. The first field that is not in the list ends the search.
  for (const auto& [key, value] : o.items()) {
    if (key == "command" || std::find(fields.begin(), fields.end(), key) != fields.end()) continue;
    error = "unknown field \"" + key + "\" (" + o.at("command").get<std::string>() + " takes";
    if (fields.size() == 0) error += " none";
    for (std::string_view field : fields) {
      error += ' ';
      error += field;
    }
    error += ')';
    return false;
  }
  return true;
}

// Reads an optional unsigned field within [lo, hi]; false with `error` set when
// it is there but not such a number. The range is checked on the number as it
// came, before anything narrows it.
bool ReadUnsigned(const json& o, const char* key, uint64_t lo, uint64_t hi,
                  std::optional<uint64_t>& out, std::string& error) {
  const auto it = o.find(key);
  // A missing field is no error and leaves out unset; the caller then picks a default, as for
  // "after", or refuses, as for "ms".
  if (it == o.end()) return true;
  // Parsed JSON stores 5 as unsigned and -1 as signed; the second test also takes non-negative
  // signed numbers, which an object built in code can hold. 2.0 is a float and is refused.
  const bool whole = it->is_number_unsigned() || (it->is_number_integer() && *it >= 0);
  if (!whole) {
    error = std::string("\"") + key + "\" must be a whole number from " + std::to_string(lo) +
            " to " + std::to_string(hi);
    return false;
  }
  const auto v = it->get<uint64_t>();
  // A slot of 257 stops here; cast to uint8_t first, it would pass for 1.
  if (v < lo || v > hi) {
    error = std::string("\"") + key + "\" must be from " + std::to_string(lo) + " to " +
            std::to_string(hi);
    return false;
  }
  out = v;
  return true;
}

// The crate is read before the slot because a slot alone is refused. With neither given the target
// stays empty, which means everywhere.
bool ReadTarget(const json& o, Target& target, std::string& error) {
  if (const auto it = o.find("crate"); it != o.end()) {
    if (!it->is_string() || it->get<std::string>().empty() ||
        it->get<std::string>().size() > wire::kSerialLength) {
      error = "\"crate\" must be a crate serial of 1 to " + std::to_string(wire::kSerialLength) +
              " characters";
      return false;
    }
    target.crate = it->get<std::string>();
  }
  std::optional<uint64_t> slot;
  if (!ReadUnsigned(o, "slot", 1, wire::kSlotCount, slot, error)) return false;
  if (slot) {
    if (!target.crate) {
      error = "\"slot\" needs a \"crate\"";
      return false;
    }
    target.slot = static_cast<uint8_t>(*slot);
  }
  return true;
}

std::optional<ControlCommand> ParseFail(const json& o, std::string& error) {
  FailCommand c;
  if (!OnlyFields(o, {"operation", "code", "count", "crate", "slot"}, error)) return std::nullopt;
  const auto op = o.find("operation");
  // The order matters: the iterator is tested before it is used and the type before get, and
  // ParseOperation stores the operation as it succeeds.
  if (op == o.end() || !op->is_string() || !ParseOperation(op->get<std::string>(), c.operation)) {
    error = "\"operation\" must be one of:";
    for (Operation operation : kOperations) {
      error += ' ';
      error += OperationName(operation);
    }
    return std::nullopt;
  }
  // A parsed number that is not negative is stored unsigned: read as signed,
  // 2^64 - 1 would pass for -1.
  const auto code = o.find("code");
  // The lower bound is compared in 64 bits, before the cast: -2147483648 is taken, while
  // -2147483649 is refused instead of wrapping to a positive code.
  if (code == o.end() || !code->is_number_integer() || code->is_number_unsigned() ||
      code->get<int64_t>() >= 0 || code->get<int64_t>() < kMinFailCode) {
    error = "\"code\" must be a negative result code, " + std::to_string(kMinFailCode) + " to -1";
    return std::nullopt;
  }
  c.code = static_cast<int32_t>(code->get<int64_t>());
  std::optional<uint64_t> count;
  if (!ReadUnsigned(o, "count", 1, std::numeric_limits<uint32_t>::max(), count, error)) {
    return std::nullopt;
  }
  if (count) c.count = static_cast<uint32_t>(*count);
  if (!ReadTarget(o, c.target, error)) return std::nullopt;
  return c;
}

// Serves drop_word, corrupt_word and glitch. Only glitch takes "line", so a drop_word with a line
// is refused as having an unknown field rather than having it ignored.
std::optional<ControlCommand> ParseWordFault(const json& o, WordFault fault, std::string& error) {
  WordFaultCommand c;
  c.fault = fault;
  const bool glitch = fault == WordFault::kGlitch;
  if (!(glitch ? OnlyFields(o, {"line", "after", "crate", "slot"}, error)
               : OnlyFields(o, {"after", "crate", "slot"}, error))) {
    return std::nullopt;
  }
  std::optional<uint64_t> after;
  if (!ReadUnsigned(o, "after", 0, kMaxAfterWords, after, error)) return std::nullopt;
  c.after = after.value_or(0);
  if (glitch) {
    std::optional<uint64_t> line;
    if (!ReadUnsigned(o, "line", 0, 31, line, error)) return std::nullopt;
    // 0 is a valid line, so a missing one could not be told from it once stored and has to be
    // refused here.
    if (!line) {
      error = "\"line\" is missing: the input line the glitch flips, 0 to 31";
      return std::nullopt;
    }
    c.line = static_cast<unsigned>(*line);
  }
  if (!ReadTarget(o, c.target, error)) return std::nullopt;
  return c;
}

std::optional<ControlCommand> ParseStall(const json& o, std::string& error) {
  StallCommand c;
  if (!OnlyFields(o, {"ms", "after", "crate", "slot"}, error)) return std::nullopt;
  std::optional<uint64_t> ms;
  std::optional<uint64_t> after;
  if (!ReadUnsigned(o, "ms", 1, kMaxStallMs, ms, error) ||
      !ReadUnsigned(o, "after", 0, kMaxAfterWords, after, error)) {
    return std::nullopt;
  }
  if (!ms) {
    error = "\"ms\" is missing: the stall's length in milliseconds, 1 to " +
            std::to_string(kMaxStallMs);
    return std::nullopt;
  }
  c.ms = static_cast<uint32_t>(*ms);
  c.after = after.value_or(0);
  if (!ReadTarget(o, c.target, error)) return std::nullopt;
  return c;
}

std::optional<ControlCommand> ParseExternalMark(const json& o, std::string& error) {
  ExternalMarkCommand c;
  if (!OnlyFields(o, {"mark", "crate", "slot"}, error)) return std::nullopt;
  const auto mark = o.find("mark");
  // Comparing a JSON value with a string is false for other types and does not throw, so a missing
  // mark, an unknown word and a number all end in the same error.
  if (mark != o.end() && *mark == "start") {
    c.mark = MarkKind::kStart;
  } else if (mark != o.end() && *mark == "second") {
    c.mark = MarkKind::kSecond;
  } else {
    error = "\"mark\" must be \"start\" or \"second\"";
    return std::nullopt;
  }
  if (!ReadTarget(o, c.target, error)) return std::nullopt;
  return c;
}

std::optional<ControlCommand> ParseSkew(const json& o, std::string& error) {
  SkewCommand c;
  if (!OnlyFields(o, {"words", "crate", "slot"}, error)) return std::nullopt;
  std::optional<uint64_t> words;
  if (!ReadUnsigned(o, "words", 0, kMaxSkewWords, words, error)) return std::nullopt;
  if (!words) {
    error = "\"words\" is missing: how many words late the marks land, 0 to " +
            std::to_string(kMaxSkewWords) + " (0 ends the skew)";
    return std::nullopt;
  }
  c.words = *words;
  if (!ReadTarget(o, c.target, error)) return std::nullopt;
  return c;
}

}  // namespace

std::string_view OperationName(Operation op) {
  const wire::Request* request = wire::FindRequest(op);
  return request != nullptr ? request->fault_name : std::string_view();
}

bool ParseOperation(std::string_view name, Operation& op) {
  // Requests that are no operation carry an empty fault name; without this test an empty text
  // would match such an entry.
  if (name.empty()) return false;
  for (const wire::Request& request : wire::kRequests) {
    if (request.fault_name == name) {
      op = request.type;
      return true;
    }
  }
  return false;
}

std::optional<ControlCommand> ParseControlCommand(const json& object, std::string& error) {
  if (!object.is_object()) {
    error = "a command must be a JSON object";
    return std::nullopt;
  }
  const auto name = object.find("command");
  if (name == object.end() || !name->is_string()) {
    error = "\"command\" is missing or not a command's name";
    return std::nullopt;
  }
  const std::string command = name->get<std::string>();
  if (command == "fail") return ParseFail(object, error);
  if (command == "drop_word") return ParseWordFault(object, WordFault::kDrop, error);
  if (command == "corrupt_word") return ParseWordFault(object, WordFault::kCorrupt, error);
  if (command == "glitch") return ParseWordFault(object, WordFault::kGlitch, error);
  if (command == "stall") return ParseStall(object, error);
  if (command == "external_mark") return ParseExternalMark(object, error);
  if (command == "skew") return ParseSkew(object, error);
  // These four take the same two fields and nothing else. What the three tests below leave over is
  // disconnect, so a command added to this condition needs its own test before the last return.
  if (command == "disconnect" || command == "hold" || command == "unplug_marks" ||
      command == "plug_marks") {
    Target target;
    if (!OnlyFields(object, {"crate", "slot"}, error) || !ReadTarget(object, target, error)) {
      return std::nullopt;
    }
    if (command == "hold") return HoldCommand{target};
    if (command == "unplug_marks") return MarkLineCommand{false, target};
    if (command == "plug_marks") return MarkLineCommand{true, target};
    return DisconnectCommand{target};
  }
  if (command == "clear" || command == "status") {
    if (!OnlyFields(object, {}, error)) return std::nullopt;
    if (command == "clear") return ClearCommand{};
    return StatusCommand{};
  }
  error =
      "unknown command \"" + command +
      "\" (fail, drop_word, corrupt_word, glitch, stall, disconnect, hold, external_mark, skew, "
      "unplug_marks, plug_marks, clear, status)";
  return std::nullopt;
}

// Only the unplugging form of MarkLineCommand counts. A type added to the variant is not a
// standing fault until it is listed here.
bool IsStandingFault(const ControlCommand& command) {
  return std::holds_alternative<FailCommand>(command) ||
         std::holds_alternative<WordFaultCommand>(command) ||
         std::holds_alternative<StallCommand>(command) ||
         std::holds_alternative<HoldCommand>(command) ||
         std::holds_alternative<SkewCommand>(command) ||
         (std::holds_alternative<MarkLineCommand>(command) &&
          !std::get<MarkLineCommand>(command).plugged);
}

// The reference points into command, so it is valid only as long as that object; commands without
// a target share the static one, which outlives the call.
const Target& TargetOf(const ControlCommand& command) {
  static const Target kEverywhere;
  return std::visit(
      [](const auto& c) -> const Target& {
        if constexpr (requires { c.target; }) {
          return c.target;
        } else {
          return kEverywhere;
        }
      },
      command);
}

// The slot is looked at only when a crate is set, matching ReadTarget: crate ABC with slot 3 gives
// "crate ABC slot 3".
std::string DescribeTarget(const Target& target) {
  if (!target.crate) return "everywhere";
  std::string text = "crate " + *target.crate;
  if (target.slot) text += " slot " + std::to_string(*target.slot);
  return text;
}

}  // namespace nkm::server
