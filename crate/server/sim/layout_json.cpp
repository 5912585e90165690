/*
 * Turns JSON text into a Layout from the top down: the text is parsed, then each crate with its
 * slots and mark lines is read, then the standing faults. Each reader is given the path of the
 * place it reads, and the first problem is thrown with that path and ends as text in the
 * LayoutResult. The order of reading matters, because mark lines are checked against slot codes
 * and faults against the crates already read. CheckTarget holds the rule for what a fault may
 * name, and callers outside can use it too.
 */
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "nkm/wire/crate_facts.h"
#include "sim/layout.h"

namespace nkm::server {

namespace {

using json = nlohmann::json;

// The first problem found ends the parse; the message names the place.
struct LayoutError {
  // Place and problem joined, such as "crates[0].slots[2].code: is missing or above 0xFFFF".
  std::string text;
};

// Does not return, so the code after a failed check may use the value without testing it again.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw LayoutError{where + ": " + what};
}

// Only an absent key gives the fallback, which is returned unchecked; a key with a bad value
// fails, so a typing error does not quietly become the default.
uint32_t ReadWord(const json& o, const char* key, uint32_t fallback, const std::string& where) {
  const auto it = o.find(key);
  if (it == o.end()) return fallback;
  // Negative and fractional numbers are not of the unsigned kind and fail below. The range is
  // tested in 64 bits before narrowing, otherwise 4294967296 would be cut to 0.
  if (it->is_number_unsigned() && it->get<uint64_t>() <= 0xFFFFFFFFu) {
    return static_cast<uint32_t>(it->get<uint64_t>());
  }
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    std::size_t used = 0;
    try {
      // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. `used` is where
      // the number ended, so "12ab" stops at 2 of 4 characters and is refused.
      const unsigned long long v = std::stoull(s, &used, 0);
      // stoull accepts a minus and wraps, so without the sign test "-18446744073709551615" would
      // read as 1.
      if (used == s.size() && v <= 0xFFFFFFFFu && !s.empty() && s[0] != '-') {
        return static_cast<uint32_t>(v);
      }
    } catch (const std::exception&) {
    }
  }
  // Text without digits and numbers beyond 64 bits make stoull throw; the exception is swallowed
  // so that they end here, with the same message and place as a wrong type.
  Fail(where + "." + key, "must be a number from 0 to 4294967295 (or a string like \"0x0707\")");
}

// All four numbers are read whatever the kind, so a malformed seed is refused even for a constant
// pattern. The fallbacks repeat the defaults of PortPattern and must be changed together with
// them.
PortPattern ReadPattern(const json& o, const std::string& where) {
  if (!o.is_object()) Fail(where, "must be an object like {\"pattern\": \"counter\"}");
  PortPattern p;
  const auto kind = o.find("pattern");
  if (kind == o.end() || !kind->is_string() ||
      !ParsePatternKind(kind->get<std::string>(), p.kind)) {
    Fail(where + ".pattern", "must be \"constant\", \"counter\", \"walking_one\" or \"random\"");
  }
  p.value = ReadWord(o, "value", 0, where);
  p.start = ReadWord(o, "start", 0, where);
  p.step = ReadWord(o, "step", 1, where);
  p.seed = ReadWord(o, "seed", 1, where);
  return p;
}

SlotSetup ReadSlot(const json& o, const std::string& where, std::size_t& slot_index) {
  if (!o.is_object()) Fail(where, "must be an object like {\"slot\": 1, \"code\": \"0x0707\"}");
  const auto slot = o.find("slot");
  if (slot == o.end() || !slot->is_number_unsigned() || slot->get<uint64_t>() < 1 ||
      slot->get<uint64_t>() > wire::kSlotCount) {
    Fail(where + ".slot", "must be a slot number from 1 to " + std::to_string(wire::kSlotCount));
  }
  // The text and the messages count slots from 1, the array from 0: slot 1 is index 0.
  slot_index = slot->get<std::size_t>() - 1;
  SlotSetup setup;
  const bool has_port = o.contains("port");
  // A missing code reads as one above every code, so that one check refuses both.
  constexpr uint32_t kMaxCode = 0xFFFF;
  // A port alone is enough to make the slot an NKM7.
  const uint32_t code = ReadWord(o, "code", has_port ? kCodeNkm7 : kMaxCode + 1, where);
  if (code > kMaxCode) Fail(where + ".code", "is missing or above 0xFFFF");
  setup.code = static_cast<uint16_t>(code);
  // An NKM7 listed without a port keeps the default pattern, a counter from 0 in steps of 1.
  if (has_port) {
    if (setup.code != kCodeNkm7) Fail(where + ".port", "only an NKM7 (code 0x0707) has a port");
    setup.port = ReadPattern(o["port"], where + ".port");
  }
  return setup;
}

// Read after the slots, which it names: each line a list of NKM7 slots of
// the crate, no slot on two lines.
void ReadMarkLines(const json& o, const std::string& where, CrateSetup& crate) {
  const auto lines = o.find("mark_lines");
  // Leaves the field unset, which means one shared line; an empty list instead sets it to a list
  // without lines.
  if (lines == o.end()) return;
  const std::string lines_where = where + ".mark_lines";
  if (!lines->is_array()) {
    Fail(lines_where, "must be a list of mark lines, each a list of slots, like [[3, 4], [8]]");
  }
  // Needed although no slot may repeat: a line may be an empty list, so the slot checks alone
  // would not bound the number of lines.
  if (lines->size() > wire::kSlotCount) {
    Fail(lines_where, "at most " + std::to_string(wire::kSlotCount) + " mark lines");
  }
  std::vector<std::vector<uint8_t>> parsed;
  // Indexed by slot number, so entry 0 is unused. An entry holds the line's index plus one, which
  // keeps 0 free.
  std::array<std::size_t, wire::kSlotCount + 1> line_of{};  // 0: on none yet
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const std::string line_where = lines_where + "[" + std::to_string(i) + "]";
    const json& line = (*lines)[i];
    if (!line.is_array()) Fail(line_where, "must be a list of slots, like [3, 4]");
    std::vector<uint8_t> slots;
    for (std::size_t j = 0; j < line.size(); ++j) {
      const std::string slot_where = line_where + "[" + std::to_string(j) + "]";
      const json& slot = line[j];
      if (!slot.is_number_unsigned() || slot.get<uint64_t>() < 1 ||
          slot.get<uint64_t>() > wire::kSlotCount) {
        Fail(slot_where, "must be a slot number from 1 to " + std::to_string(wire::kSlotCount));
      }
      const auto number = slot.get<std::size_t>();
      // A slot the crate did not list has the empty code and is refused here too.
      if (crate.slots[number - 1].code != kCodeNkm7) {
        Fail(slot_where, "slot " + std::to_string(number) + " holds no NKM7");
      }
      if (line_of[number] != 0) {
        Fail(slot_where, "slot " + std::to_string(number) + " is on mark line " +
                             std::to_string(line_of[number] - 1) + " already");
      }
      line_of[number] = i + 1;
      slots.push_back(static_cast<uint8_t>(number));
    }
    parsed.push_back(std::move(slots));
  }
  crate.mark_lines = std::move(parsed);
}

CrateSetup ReadCrate(const json& o, const std::string& where) {
  if (!o.is_object()) Fail(where, "must be an object like {\"serial\": \"NKM-0001\", ...}");
  CrateSetup crate;
  const auto serial = o.find("serial");
  // The length is counted in bytes. A NUL is refused because SerialText in session.cpp ends a
  // serial at the first one, so the rest would be lost.
  if (serial == o.end() || !serial->is_string() || serial->get<std::string>().empty() ||
      serial->get<std::string>().size() > wire::kSerialLength ||
      serial->get<std::string>().find('\0') != std::string::npos) {
    Fail(where + ".serial",
         "must be a string of 1 to " + std::to_string(wire::kSerialLength) + " characters");
  }
  crate.serial = serial->get<std::string>();
  const auto slots = o.find("slots");
  if (slots != o.end() && !slots->is_array()) Fail(where + ".slots", "must be a list of slots");
  std::set<std::size_t> seen;
  // A crate without a "slots" key is read as one with an empty list: all its slots stay empty.
  for (std::size_t i = 0; slots != o.end() && i < slots->size(); ++i) {
    const std::string slot_where = where + ".slots[" + std::to_string(i) + "]";
    std::size_t index = 0;
    SlotSetup setup = ReadSlot((*slots)[i], slot_where, index);
    // Without this check the later entry would silently replace the earlier one.
    if (!seen.insert(index).second) Fail(slot_where + ".slot", "slot listed twice");
    crate.slots[index] = setup;
  }
  ReadMarkLines(o, where, crate);
  return crate;
}

// A fail fault is armed once; a stream fault on each NKM7 it names, the
// streams not yet running; a hold is a mark on its modules that never grows.
std::size_t ArmedPlaces(const Layout& layout, const ControlCommand& fault) {
  if (std::holds_alternative<FailCommand>(fault)) return 1;
  // A hold, a skew and a cut mark line are settings of their modules.
  if (std::holds_alternative<HoldCommand>(fault) || std::holds_alternative<SkewCommand>(fault) ||
      std::holds_alternative<MarkLineCommand>(fault)) {
    return 0;
  }
  // A crate or slot the target leaves out matches every one. With NKM7s in slots 1 and 3 of two
  // crates, a fault naming only slot 3 counts 2, and one naming neither counts 4.
  const Target& target = TargetOf(fault);
  std::size_t modules = 0;
  for (const CrateSetup& crate : layout.crates) {
    if (target.crate && crate.serial != *target.crate) continue;
    for (std::size_t i = 0; i < wire::kSlotCount; ++i) {
      if (target.slot && *target.slot != i + 1) continue;
      modules += crate.slots[i].code == kCodeNkm7 ? 1 : 0;
    }
  }
  return modules;
}

Layout ReadLayout(const json& root) {
  if (!root.is_object()) Fail("layout", "must be a JSON object with a \"crates\" list");
  const auto crates = root.find("crates");
  if (crates == root.end() || !crates->is_array() || crates->empty()) {
    Fail("crates", "must be a list of at least one crate");
  }
  if (crates->size() > wire::kMaxListedCrates) {
    Fail("crates", "at most " + std::to_string(wire::kMaxListedCrates) + " crates");
  }
  Layout layout;
  std::set<std::string> serials;
  for (std::size_t i = 0; i < crates->size(); ++i) {
    const std::string where = "crates[" + std::to_string(i) + "]";
    CrateSetup crate = ReadCrate((*crates)[i], where);
    // CheckTarget stops at the first crate with a matching serial, so a second one of the same
    // name could not be checked.
    if (!serials.insert(crate.serial).second) {
      Fail(where + ".serial", "\"" + crate.serial + "\" is listed twice");
    }
    layout.crates.push_back(std::move(crate));
  }
  if (const auto faults = root.find("faults"); faults != root.end()) {
    if (!faults->is_array()) Fail("faults", "must be a list of fault objects");
    for (std::size_t i = 0; i < faults->size(); ++i) {
      const std::string where = "faults[" + std::to_string(i) + "]";
      std::string error;
      auto command = ParseControlCommand((*faults)[i], error);
      if (!command) Fail(where, error);
      if (!IsStandingFault(*command)) {
        Fail(where,
             "only fail, drop_word, corrupt_word, glitch, stall, hold, skew and unplug_marks can "
             "stand "
             "from the start");
      }
      // May refer into the command, so it must not be used after the move below.
      const Target& target = TargetOf(*command);
      int32_t code = 0;
      // A fail fault may name a slot without an NKM7; the others need the module. `code` is for
      // callers that answer with a status and is not used here.
      const std::string problem =
          CheckTarget(layout, target, !std::holds_alternative<FailCommand>(*command), code);
      if (!problem.empty()) Fail(where, problem);
      layout.faults.push_back(std::move(*command));
    }
    // Counted as the server counts them at run time, so that every standing
    // fault is armed at start-up.
    std::size_t armed = 0;
    for (const ControlCommand& fault : layout.faults) armed += ArmedPlaces(layout, fault);
    if (armed > kMaxArmedFaults) {
      Fail("faults", "they arm " + std::to_string(armed) + " faults, more than the " +
                         std::to_string(kMaxArmedFaults) + " armed faults the server keeps");
    }
  }
  return layout;
}

}  // namespace

// A target without a crate passes even when it names a slot, since no single crate is meant.
// `code` is written only when a problem is returned.
std::string CheckTarget(const Layout& layout, const Target& target, bool needs_nkm7,
                        int32_t& code) {
  if (!target.crate) return {};
  for (const CrateSetup& crate : layout.crates) {
    if (crate.serial != *target.crate) continue;
    // The slot is used as an index without a check, so it must already lie between 1 and
    // kSlotCount.
    if (needs_nkm7 && target.slot && crate.slots[*target.slot - 1].code != kCodeNkm7) {
      code = wire::status::kNoModule;
      return "slot " + std::to_string(*target.slot) + " of crate " + crate.serial +
             " holds no NKM7";
    }
    return {};
  }
  code = wire::status::kUnknownCrate;
  return "no crate with serial \"" + *target.crate + "\"";
}

LayoutResult ParseLayout(std::string_view text) {
  LayoutResult result;
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    // Not only syntax: a number beyond a double's range fails the parse too.
    result.error = std::string("not valid JSON (") + e.what() + ")";
    return result;
  }
  // Only LayoutError is caught here, so the readers must test a value's type before they call get:
  // a json exception from them would leave this function.
  try {
    result.layout = ReadLayout(root);
    result.ok = true;
  } catch (const LayoutError& e) {
    result.error = e.text;
  }
  return result;
}

LayoutResult LoadLayoutFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  LayoutResult result;
  if (!in) {
    result.error = path + ": cannot be read";
    return result;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // Replaces the whole result; on failure the path is put before the place, as in "lab.json:
  // crates[0].serial: ...".
  result = ParseLayout(text.str());
  if (!result.ok) result.error = path + ": " + result.error;
  return result;
}

}  // namespace nkm::server
