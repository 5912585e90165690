// The program's variables: one fixed set, global, all bits clear at start (static
// storage, no start-up code sets them), living for the whole run and never
// reallocated. Handlers pass `Program` to the functions of core and ops, so tests
// can reset and inspect it.
#pragma once

#include <cstdint>

#include "nkm7api.h"
#include "nkmapi.h"

namespace nkm7 {

// 32-bit flags: false is 0, true is stored as all bits set; any non-zero value reads as true.
inline constexpr int32_t kFlagFalse = 0;
inline constexpr int32_t kFlagTrue = -1;

inline constexpr int kSerialSlots = 16;
inline constexpr int kSerialLength = 16;
inline constexpr int kCrateSlots = 16;
inline constexpr uint16_t kNkm7ModuleCode = 0x0707;

// The program sizes its tables itself; the crate library fills them, so the
// two must agree.
static_assert(kSerialSlots == NKM_MAX_CRATES && kSerialLength == NKM_SERIAL_LENGTH);
static_assert(kCrateSlots == NKM_SLOT_COUNT && kNkm7ModuleCode == NKM_CODE_NKM7);

// Length of each receive buffer, and the part of it a stream tick clears.
inline constexpr int kBufferWords = 200001;
inline constexpr int kClearedWords = 20001;

struct ProgramVariables {
  int32_t CrateOpen;
  int32_t ModuleOpen;
  TCrateChannel CrateChannel;
  char CrateSerials[kSerialSlots][kSerialLength];
  uint8_t CrateIndex;
  uint8_t ModuleCount;
  uint8_t ModuleSlots[kCrateSlots];
  uint8_t ModuleIndex;
  TModuleRecord Module;
  int32_t LastError;
  uint32_t DataWords[kBufferWords];
  uint32_t MarkWords[kBufferWords];
  int32_t TotalWords;
};

extern ProgramVariables Program;

}  // namespace nkm7
