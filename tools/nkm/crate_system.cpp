/*
 * Connects to the crate server through the C functions and turns a typed CRATE and SLOT into
 * modules to work on. ListCrates takes a snapshot over short connections, the two choosers search
 * that snapshot without asking the server again, and OpenModule connects once more to the chosen
 * crate and opens the module with that connection's address and port. Wrong choices leave as
 * ToolErrors with kExitUsage, while other library results go through the check functions. The
 * connection and module classes own their library records and close them in their destructors.
 */
#include "crate_system.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>

#include "exit_codes.h"
#include "server_addresses.h"
#include "tool_error.h"

namespace nkm::tool {

namespace {

// Numbers the NKM7 slots from 1 for an error message: NKM7 codes in entries 2 and 6 give "3, 7",
// and a crate without one gives "none".
std::string SlotList(const CrateSlots& crate) {
  std::string list;
  for (int i = 0; i < NKM_SLOT_COUNT; ++i) {
    if (crate.codes[i] != NKM_CODE_NKM7) continue;
    list += (list.empty() ? "" : ", ") + std::to_string(i + 1);
  }
  return list.empty() ? "none" : list;
}

// The result points into crates, so it holds only while that vector lives unchanged; null means no
// match.
const CrateSlots* FindCrate(const std::vector<CrateSlots>& crates, const std::string& text) {
  for (const CrateSlots& crate : crates) {
    if (crate.serial == text) return &crate;
  }
  // A serial of digits is taken as a serial first; only then as an index.
  std::size_t index = 0;
  // The whole text has to be the number. "1x" stops before its end, and "-1", an empty text or an
  // overflowing number is an error, so none of them picks a crate.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (error == std::errc{} && end == text.data() + text.size() && index < crates.size()) {
    return &crates[index];
  }
  return nullptr;
}

}  // namespace

namespace {
// Set once the option has replaced the variable, and read only to word the error for an address
// that does not resolve.
bool address_from_option = false;
}  // namespace

void NoteAddressFromOption() {
  address_from_option = true;
}

std::string ModuleCodeText(uint16_t code) {
  char text[8];
  // The prefix, four hex digits for 16 bits and the terminator take 7 of the 8 characters.
  std::snprintf(text, sizeof text, "0x%04X", code);
  return text;
}

void SetMarkSources(TModuleRecord& record, const MarkSources& sources) {
  // Both fields are overwritten, so a source put into the record earlier does not outlast a call
  // that leaves it out.
  record.StartMarkMode = sources.start.value_or(NKM7_MARK_INTERNAL);
  record.SecondMarkMode = sources.second.value_or(NKM7_MARK_INTERNAL);
}

std::string SerialText(const char* serial) {
  // A serial that fills its field has no terminating zero, hence the bounded length.
  return std::string(serial, ::strnlen(serial, NKM_SERIAL_LENGTH));
}

CrateConnection::CrateConnection(const std::string& serial) {
  NKM_Init(&channel_);
  std::memcpy(channel_.CrateSerial, serial.data(),
              std::min<std::size_t>(serial.size(), NKM_SERIAL_LENGTH));
  const int32_t result = NKM_Open(&channel_);
  // An unknown crate is a wrong choice on the command line, so it ends with the usage code and not
  // as a library failure.
  if (result == NKM_ERR_UNKNOWN_CRATE) {
    throw ToolError(kExitUsage, CrateLibraryText("crate " + serial, result));
  }
  std::string doing = serial.empty() ? "connecting to the crate server" : "opening crate " + serial;
  // The library's message names the variable; the name itself is said here.
  const char* name = std::getenv("NKM_SERVER_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
  if (result == NKM_ERR_UNRESOLVED && name != nullptr) {
    // The libraries' message speaks of the variable, which --address sets.
    doing += address_from_option
                 ? " at --address " + std::string(name) + " (set as NKM_SERVER_ADDRESS)"
                 : " at NKM_SERVER_ADDRESS=" + std::string(name);
  } else if (result == NKM_ERR_CONNECT || result == NKM_ERR_TIMEOUT) {
    doing += " at " + ServerAddressesText();
  }
  CheckCrateResult(doing, result);
}

CrateConnection::~CrateConnection() {
  NKM_Close(&channel_);
}

std::vector<std::string> CrateConnection::Crates() {
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH] = {};
  const int32_t count = NKM_GetCrates(&channel_, serials);
  CheckCrateResult("listing the crates", count);
  std::vector<std::string> list;
  // The second bound keeps the loop inside serials should the count be larger than the array.
  for (int32_t i = 0; i < count && i < NKM_MAX_CRATES; ++i) list.push_back(SerialText(serials[i]));
  return list;
}

std::array<uint16_t, NKM_SLOT_COUNT> CrateConnection::Modules() {
  std::array<uint16_t, NKM_SLOT_COUNT> codes{};
  CheckCrateResult("reading the module codes of crate " + SerialText(channel_.CrateSerial),
                   NKM_GetCrateModules(&channel_, codes.data()));
  return codes;
}

std::vector<CrateSlots> ListCrates() {
  // This connection is a temporary, closed at the end of the statement, before the first crate is
  // opened. The server's order is kept, because the position in the list is the index a user may
  // type as CRATE.
  std::vector<std::string> serials = CrateConnection("").Crates();
  std::vector<CrateSlots> crates;
  crates.reserve(serials.size());
  for (const std::string& serial : serials) {
    crates.push_back({serial, CrateConnection(serial).Modules()});
  }
  return crates;
}

ModuleChoice ChooseModule(const std::vector<CrateSlots>& crates,
                          const std::optional<std::string>& crate, const std::optional<int>& slot) {
  std::vector<const CrateSlots*> candidates;
  if (crate) {
    const CrateSlots* found = FindCrate(crates, *crate);
    if (found == nullptr) {
      throw ToolError(kExitUsage,
                      "no crate \"" + *crate + "\" on the server (nkm list shows them)");
    }
    candidates.push_back(found);
  } else {
    for (const CrateSlots& c : crates) candidates.push_back(&c);
  }

  if (slot) {
    // Without CRATE a slot is enough only when the server has exactly one crate; with none or
    // several it is refused.
    if (candidates.size() != 1) {
      throw ToolError(kExitUsage, "a slot needs its crate: give CRATE before SLOT");
    }
    const CrateSlots& chosen = *candidates.front();
    // The slot indexes the array unchecked, so it has to be 1 to 16 by now; slot 3 reads entry 2.
    const uint16_t code = chosen.codes[*slot - 1];
    if (code != NKM_CODE_NKM7) {
      throw ToolError(
          kExitUsage,
          "slot " + std::to_string(*slot) + " of crate " + chosen.serial +
              (code == NKM_CODE_EMPTY ? " is empty"
                                      : " holds module " + ModuleCodeText(code) + ", not an NKM7") +
              " (NKM7 slots: " + SlotList(chosen) + ")");
    }
    return {chosen.serial, *slot};
  }

  std::vector<ModuleChoice> modules;
  for (const CrateSlots* c : candidates) {
    for (int i = 0; i < NKM_SLOT_COUNT; ++i) {
      if (c->codes[i] == NKM_CODE_NKM7) modules.push_back({c->serial, i + 1});
    }
  }
  if (modules.size() == 1) return modules.front();
  // Names the crate by its serial even when the user typed an index. A server without crates has
  // no front candidate, but then crate is not given either, as an unknown one has thrown above.
  const std::string where = crate ? "crate " + candidates.front()->serial : "the server";
  if (modules.empty()) throw ToolError(kExitUsage, where + " has no NKM7");
  throw ToolError(kExitUsage, where + " has " + std::to_string(modules.size()) +
                                  " NKM7 modules: name CRATE and SLOT (nkm list shows them)");
}

std::vector<ModuleChoice> ChooseModules(const std::vector<CrateSlots>& crates,
                                        const std::optional<std::string>& crate,
                                        const std::vector<int>& slots, bool all) {
  const CrateSlots* chosen = nullptr;
  if (crate) {
    chosen = FindCrate(crates, *crate);
    if (chosen == nullptr) {
      throw ToolError(kExitUsage,
                      "no crate \"" + *crate + "\" on the server (nkm list shows them)");
    }
  } else if (crates.size() == 1) {
    chosen = &crates.front();
  } else {
    throw ToolError(kExitUsage, "modules in step are of one crate: give CRATE before the slots");
  }
  std::vector<ModuleChoice> modules;
  if (all) {
    for (int i = 0; i < NKM_SLOT_COUNT; ++i) {
      if (chosen->codes[i] == NKM_CODE_NKM7) modules.push_back({chosen->serial, i + 1});
    }
    if (modules.empty()) throw ToolError(kExitUsage, "crate " + chosen->serial + " has no NKM7");
    return modules;
  }
  // A list of just this crate lets ChooseModule check each slot and word its errors. The order of
  // slots is kept, and a slot given twice comes back twice.
  const std::vector<CrateSlots> one{*chosen};
  for (const int slot : slots) modules.push_back(ChooseModule(one, chosen->serial, slot));
  return modules;
}

OpenModule::OpenModule(const std::optional<std::string>& crate, const std::optional<int>& slot)
    : OpenModule(ChooseModule(ListCrates(), crate, slot)) {}

OpenModule::OpenModule(ModuleChoice choice) : choice_(std::move(choice)) {
  crate_.emplace(choice_.serial);
  // Zero-filled, so a shorter serial is padded; serials from ListCrates went through SerialText
  // and are at most NKM_SERIAL_LENGTH long.
  char serial[NKM_SERIAL_LENGTH] = {};
  std::memcpy(serial, choice_.serial.data(), choice_.serial.size());
  NKM7_Init(&module_);
  const int32_t result =
      NKM7_Open(&module_, crate_->server_address(), crate_->server_port(), serial, choice_.slot);
  // A busy module counts as open, so that the destructor closes it as well. The flag is set before
  // the check below can throw.
  open_ = result >= 0 || result == NKM7_ERR_MODULE_BUSY;
  if (result == NKM7_ERR_MODULE_BUSY) {
    // A stream in another nkm while marks are made or the port read here is
    // the usual case, worth a note and no error.
    std::cerr << "nkm: " << Name() << " is open in another client too; going on\n";
  } else {
    CheckModuleResult("opening " + Name(), result);
  }
}

OpenModule::~OpenModule() {
  // Runs before the members are destroyed, so crate_ still holds its connection while the module
  // is closed.
  if (open_) NKM7_Close(&module_);
}

std::string OpenModule::Name() const {
  return choice_.serial + " slot " + std::to_string(choice_.slot);
}

}  // namespace nkm::tool
