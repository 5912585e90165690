// The control requests of the crate server (role control): fault injection and
// inspection, as JSON objects. The layout file's "faults" list holds the same
// objects, so a fault reads the same at start-up and at run time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "nkm/wire/messages.h"
#include "sim/stream_generator.h"

namespace nkm::server {

// A request an error code can be injected into: one with a fault name in the
// wire's table of requests.
using Operation = wire::MessageType;

inline constexpr std::size_t kOperationCount = std::ranges::count_if(
    wire::kRequests, [](const wire::Request& r) { return !r.fault_name.empty(); });

// Every operation, in the order of the table of requests.
inline constexpr auto kOperations = [] {
  std::array<Operation, kOperationCount> operations{};
  std::size_t n = 0;
  for (const wire::Request& request : wire::kRequests) {
    if (!request.fault_name.empty()) operations[n++] = request.type;
  }
  return operations;
}();

// The fault name of an operation; empty for a type that is none.
std::string_view OperationName(Operation op);
bool ParseOperation(std::string_view name, Operation& op);

enum class MarkKind : uint8_t { kStart, kSecond };

// Where a fault applies: a crate (by serial) and a slot of it, a whole crate,
// or everywhere when neither is given.
struct Target {
  std::optional<std::string> crate;
  std::optional<uint8_t> slot;  // 1 to wire::kSlotCount; needs a crate
};

// The ranges of the commands' numbers, beside kSlotCount for a slot.
inline constexpr int32_t kMinFailCode = INT32_MIN;
inline constexpr uint64_t kMaxAfterWords = uint64_t{1} << 48;
inline constexpr uint32_t kMaxStallMs = 600000;
inline constexpr uint64_t kMaxSkewWords = kMaxAfterWords;

// The next `count` calls of the operation (all of them when unset) fail with
// `code`.
struct FailCommand {
  Operation operation{};
  int32_t code = 0;
  std::optional<uint32_t> count;
  Target target;
};

// A stream word of each matching module is dropped, corrupted or glitched
// (line `line` flipped) `after` words from now (from stream start when no
// stream runs).
struct WordFaultCommand {
  WordFault fault{};
  uint64_t after = 0;
  unsigned line = 0;  // kGlitch
  Target target;
};

// The stream of each matching module sends nothing for `ms` milliseconds,
// `after` words from now, then goes on where it stopped.
struct StallCommand {
  uint32_t ms = 0;
  uint64_t after = 0;
  Target target;
};

// Closes the connections that hold a matching module (every client connection
// when the target is everywhere).
struct DisconnectCommand {
  Target target;
};

// The matching modules count as held by another client: ModuleOpen answers
// wire::status::kModuleBusy.
struct HoldCommand {
  Target target;
};

// A mark arrives at the input of each matching module: counted where that
// mark's source is external (second marks only while they are on).
struct ExternalMarkCommand {
  MarkKind mark{};
  Target target;
};

// The second marks at each matching module land `words` words after the word
// of their instant, until set again (0 ends it) or clear; its start marks stay
// on time, so the module reads as one whose clock slipped after the start. A
// setting of the module, as hold is: it adds nothing to the armed faults.
struct SkewCommand {
  uint64_t words = 0;
  Target target;
};

// Cuts each matching module off its crate's mark line (plugged false) or puts
// it back: cut off, its source-1 marks reach no other module and the line's
// reach it not; its own marks and external_mark still count. A setting too.
struct MarkLineCommand {
  bool plugged = true;
  Target target;
};

// At most this many faults are armed at once: each fail command, and each
// module or running stream a stream fault waits on. Past it a command is
// refused, so no client can make the server keep and search without bound.
inline constexpr std::size_t kMaxArmedFaults = 4096;

struct ClearCommand {};
struct StatusCommand {};

using ControlCommand =
    std::variant<FailCommand, WordFaultCommand, StallCommand, DisconnectCommand, HoldCommand,
                 ExternalMarkCommand, SkewCommand, MarkLineCommand, ClearCommand, StatusCommand>;

// Reads one command object; on failure `error` says what is wrong and where.
std::optional<ControlCommand> ParseControlCommand(const nlohmann::json& object, std::string& error);

// True for the commands a layout file may list as faults present from the
// start (fail, drop_word, corrupt_word, glitch, stall, hold, skew, unplug_marks).
bool IsStandingFault(const ControlCommand& command);

// The command's target; everywhere for those that have none.
const Target& TargetOf(const ControlCommand& command);

std::string DescribeTarget(const Target& target);

}  // namespace nkm::server
