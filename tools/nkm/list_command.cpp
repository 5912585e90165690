/*
 * Prints the snapshot ListCrates takes of the server, as one JSON document or as text that leaves
 * out empty slots. Either form is built whole before WriteOut gets it, so a failure while reading
 * the crates leaves standard output untouched.
 */
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "crate_system.h"
#include "exit_codes.h"
#include "standard_output.h"

namespace nkm::tool {

int RunList(const ListOptions& options) {
  const std::vector<CrateSlots> crates = ListCrates();
  if (options.json) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t index = 0; index < crates.size(); ++index) {
      nlohmann::json slots = nlohmann::json::array();
      for (int i = 0; i < NKM_SLOT_COUNT; ++i) {
        const uint16_t code = crates[index].codes[i];
        // Pairs in braces that start with a string become a JSON object, so each slot is one
        // object, empty ones included.
        slots.push_back({{"slot", i + 1},
                         {"code", ModuleCodeText(code)},
                         {"empty", code == NKM_CODE_EMPTY},
                         {"nkm7", code == NKM_CODE_NKM7}});
      }
      list.push_back({{"index", index}, {"serial", crates[index].serial}, {"slots", slots}});
    }
    WriteOut(nlohmann::json{{"crates", list}}.dump(2) + "\n");
    return kExitOk;
  }
  std::string text;
  for (std::size_t index = 0; index < crates.size(); ++index) {
    text += "crate " + std::to_string(index) + "  " + crates[index].serial + "\n";
    bool any = false;
    for (int i = 0; i < NKM_SLOT_COUNT; ++i) {
      const uint16_t code = crates[index].codes[i];
      if (code == NKM_CODE_EMPTY) continue;
      any = true;
      char line[64];
      // Slot numbers are padded to two places to line the codes up; the longest line is 25
      // characters, well inside the buffer.
      std::snprintf(line, sizeof line, "  slot %2d  %s%s\n", i + 1, ModuleCodeText(code).c_str(),
                    code == NKM_CODE_NKM7 ? "  NKM7" : "");
      text += line;
    }
    if (!any) text += "  (every slot empty)\n";
  }
  WriteOut(text);
  // A server without crates is no error: the note goes to standard error and the exit code stays
  // kExitOk. With --json the empty crates array says it instead.
  if (crates.empty()) std::cerr << "nkm: the server knows no crate\n";
  return kExitOk;
}

}  // namespace nkm::tool
