// What the server simulates: its crates, each slot's module-type code, each
// NKM7's port pattern, and the faults present from the start.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "nkm/wire/crate_facts.h"
#include "nkm/wire/messages.h"
#include "sim/control_command.h"
#include "sim/port_pattern.h"

namespace nkm::server {

using wire::kCodeEmpty;
using wire::kCodeNkm7;

struct SlotSetup {
  uint16_t code = kCodeEmpty;
  PortPattern port;  // used when code is kCodeNkm7
};

struct CrateSetup {
  std::string serial;  // 1 to wire::kSerialLength characters
  std::array<SlotSetup, wire::kSlotCount> slots{};
  // Which NKM7 slots share a mark line, each slot on one line at most; unset:
  // every NKM7 of the crate on one line.
  std::optional<std::vector<std::vector<uint8_t>>> mark_lines;
};

struct Layout {
  std::vector<CrateSetup> crates;      // at most wire::kMaxListedCrates, serials unique
  std::vector<ControlCommand> faults;  // standing faults only
};

// Two crates "NKM-0001" and "NKM-0002" and one with a 16-character serial;
// NKM7 modules in several slots with each port pattern, other modules elsewhere.
Layout DemoLayout();

// Empty when the target names what the layout has: its crate, and where
// `needs_nkm7`, an NKM7 in its slot. Otherwise the problem; `code` gets the
// status that says it (wire::status::kUnknownCrate, or kNoModule for a slot
// without an NKM7).
std::string CheckTarget(const Layout& layout, const Target& target, bool needs_nkm7, int32_t& code);

struct LayoutResult {
  bool ok = false;
  Layout layout;
  std::string error;  // when !ok: what is wrong and where
};

// Parses a layout from JSON text; never throws.
LayoutResult ParseLayout(std::string_view text);
// Reads and parses a layout file; the error names the file.
LayoutResult LoadLayoutFile(const std::string& path);

}  // namespace nkm::server
