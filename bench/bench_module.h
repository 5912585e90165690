// The crate servers and modules the benchmarks run against: one server that
// paces its streams at their rates and one that streams as fast as a client
// reads (its benchmark mode), each started once for the whole run.
#pragma once

#include <cstdint>

#include "nkm7api.h"

namespace nkm::bench {

enum class Pacing { kAtRate, kUnthrottled };

// The port of the server of that kind; 0 when it could not start.
uint16_t ServerPort(Pacing pacing);

// Opens an NKM7 of the demo layout on that server; false (with the code
// printed) when it fails.
bool OpenModule(TModuleRecord& module, Pacing pacing, int32_t slot);

// The demo layout's NKM7 slots in crate NKM-0001.
inline constexpr int32_t kFirstSlot = 3;
inline constexpr int32_t kSecondSlot = 4;
inline constexpr char kCrate[16] = "NKM-0001";

}  // namespace nkm::bench
