// What nkm asks of the crate system before it touches a module: the crates the
// server knows with their slots, the one module a command names (or the only
// NKM7 there is), and that module opened, through the two libraries' C
// functions only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "nkm7api.h"
#include "nkmapi.h"

namespace nkm::tool {

struct CrateSlots {
  std::string serial;
  std::array<uint16_t, NKM_SLOT_COUNT> codes{};  // entry i is slot i + 1
};

// Says that NKM_SERVER_ADDRESS holds what --address gave, so that an error
// names the option the user typed rather than a variable they never set.
void NoteAddressFromOption();

// A crate connection, closed when it goes.
class CrateConnection {
 public:
  // With an empty serial a connection to the server itself.
  explicit CrateConnection(const std::string& serial);
  ~CrateConnection();
  CrateConnection(const CrateConnection&) = delete;
  CrateConnection& operator=(const CrateConnection&) = delete;

  std::vector<std::string> Crates();
  std::array<uint16_t, NKM_SLOT_COUNT> Modules();
  uint32_t server_address() const { return channel_.ServerAddress; }
  uint16_t server_port() const { return channel_.ServerPort; }

 private:
  TCrateChannel channel_{};
};

// Every crate of the server with the codes of its 16 slots.
std::vector<CrateSlots> ListCrates();

// The module a command works on: CRATE (a serial, or an index as `nkm list`
// numbers the crates) and SLOT (1 to 16). Either may be left out when it
// names one NKM7 only. An unknown crate, a slot without an NKM7 or a choice
// that is not one module is a usage error.
struct ModuleChoice {
  std::string serial;
  int slot = 0;
};
ModuleChoice ChooseModule(const std::vector<CrateSlots>& crates,
                          const std::optional<std::string>& crate, const std::optional<int>& slot);

// The NKM7 modules of `slots` of one crate (CRATE may be left out when the
// server has one crate), or with `all` every NKM7 of it, in slot order.
// Usage errors as ChooseModule's.
std::vector<ModuleChoice> ChooseModules(const std::vector<CrateSlots>& crates,
                                        const std::optional<std::string>& crate,
                                        const std::vector<int>& slots, bool all);

// The chosen module, opened through the crate connection to its crate, and
// both closed (module first) when it goes.
class OpenModule {
 public:
  OpenModule(const std::optional<std::string>& crate, const std::optional<int>& slot);
  explicit OpenModule(ModuleChoice choice);
  ~OpenModule();
  OpenModule(const OpenModule&) = delete;
  OpenModule& operator=(const OpenModule&) = delete;

  TModuleRecord& record() { return module_; }
  const ModuleChoice& choice() const { return choice_; }
  // "NKM-0001 slot 3"
  std::string Name() const;

 private:
  ModuleChoice choice_;
  std::optional<CrateConnection> crate_;
  TModuleRecord module_{};
  bool open_ = false;
};

// Puts the sources into the record for the next NKM7_Config.
void SetMarkSources(TModuleRecord& record, const MarkSources& sources);

// The text of a serial as the library hands it over: up to 16 characters,
// zero-filled.
std::string SerialText(const char* serial);

// "0x0707"
std::string ModuleCodeText(uint16_t code);

}  // namespace nkm::tool
