// The functions that need no session: the formats' table and the trigger's
// grammar.
#include <string>

#include "abi_guard.h"
#include "capture_writer.h"
#include "nkmcapture.h"
#include "trigger_condition.h"

using nkm::capture_api::CopyOut;
using nkm::capture_api::Guarded;

extern "C" {

int32_t NKMC_FormatCount(void) {
  return static_cast<int32_t>(nkm::capture::AllFormats().size());
}

const char* NKMC_FormatName(int32_t Index) {
  const auto formats = nkm::capture::AllFormats();
  if (Index < 0 || static_cast<std::size_t>(Index) >= formats.size()) return nullptr;
  // The names are string literals in the formats' table: ended by a NUL, and
  // they outlive any call.
  return formats[static_cast<std::size_t>(Index)].name.data();
}

int32_t NKMC_CheckTrigger(const char* Condition, char* Message, size_t Size) {
  if (Condition == nullptr) return NKMC_ERR_BAD_ARGUMENT;
  if (Message == nullptr && Size > 0) return NKMC_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    std::string error;
    const bool parsed = nkm::trigger::ParseTriggerCondition(Condition, error).has_value();
    CopyOut(parsed ? std::string() : error, Message, Size);
    return parsed ? NKMC_OK : NKMC_ERR_BAD_TRIGGER;
  });
}

}  // extern "C"
