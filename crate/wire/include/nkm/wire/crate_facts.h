// What the libraries and the server share beyond the frames: the statuses a
// reply carries, the crate's limits, the defaults and the module-type codes.
// The public headers give their callers the same numbers under their own
// names; the libraries tie each of those to its value here by a static_assert,
// so that neither side can change one alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nkm::wire {

// The status that opens every reply: 0 success, negative the reason. These
// are the ones the server answers by itself; a fail fault may inject any
// negative number.
namespace status {
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kBadArgument = -2;  // a control request that is no command
inline constexpr int32_t kNotOpen = -3;      // a module request without an open module
inline constexpr int32_t kAlreadyOpen = -4;  // ModuleOpen with a module open already
// A malformed payload, an unknown request, one of another role, a second
// Hello, or no protocol version in common.
inline constexpr int32_t kProtocol = -8;
inline constexpr int32_t kUnknownCrate = -9;
inline constexpr int32_t kModuleBusy = -10;   // opened, but another client holds the module
inline constexpr int32_t kNoResources = -11;  // a control request past the server's bounds
inline constexpr int32_t kServer = -12;       // refused, nothing more specific to say
inline constexpr int32_t kNotCrate = -13;     // GetCrateModules without an open crate
inline constexpr int32_t kNoModule = -21;     // the slot holds no NKM7
inline constexpr int32_t kBadRate = -22;
inline constexpr int32_t kBadMode = -23;
inline constexpr int32_t kModuleFault = -25;  // the module reported a hardware fault
// Config asking for other settings while another client streams the module,
// or StreamStart after another client changed the settings this one gave.
inline constexpr int32_t kSettingsInUse = -26;
}  // namespace status

// A crate and its table of crates.
inline constexpr std::size_t kSlotCount = 16;         // slots 1 to kSlotCount
inline constexpr std::size_t kSerialLength = 16;      // characters of a serial, zero-filled
inline constexpr std::size_t kMaxListedCrates = 256;  // crates a server serves and lists

// Module-type codes of a slot.
inline constexpr uint16_t kCodeNkm7 = 0x0707;
inline constexpr uint16_t kCodeEmpty = 0x0000;

// Where a library looks for the server unless told otherwise: 127.0.0.1, the
// only address the server binds by default.
inline constexpr uint32_t kDefaultServerAddress = 0x7F000001u;  // host byte order
inline constexpr uint16_t kDefaultServerPort = 7707;

// An NKM7's stream rates in words per second; a module that nobody holds
// starts at the default.
inline constexpr double kMinStreamRate = 1.0;
inline constexpr double kMaxStreamRate = 20000000.0;
inline constexpr uint32_t kDefaultStreamRate = 1000;

// Sources of the start and second marks; a module starts with both internal.
inline constexpr int32_t kMarkInternal = 0;        // the module makes the marks
inline constexpr int32_t kMarkInternalOutput = 1;  // and passes them on to its output
inline constexpr int32_t kMarkExternal = 2;        // from the module's input only

}  // namespace nkm::wire
