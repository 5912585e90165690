// The search for a trigger word in a packet as it arrives: one pass that the
// compiler vectorises, fast enough to leave the core to the receive and the
// files (bench/trigger_scan_bench.cpp holds it against a plain memchr-like pass).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "trigger_condition.h"

namespace nkm::trigger {

// The index of the first word in `data` (its marks at the same index in
// `marks`, of the same length) that meets the condition, `before` being the
// word that came just before data[0], if one did; data.size() when none does.
// The condition's width part, if any, is not looked at: WidthScan takes those.
std::size_t FindTrigger(const TriggerCondition& condition, std::optional<uint32_t> before,
                        std::span<const uint32_t> data, std::span<const uint32_t> marks);

}  // namespace nkm::trigger
