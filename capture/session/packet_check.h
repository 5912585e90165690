// The data check of one received piece of a packet: the module library's
// verdict, and where a failed one does not follow on, so that the summary
// names each place and the trigger makes no edge across any.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "event_windows.h"
#include "mark_check.h"
#include "nkm7api.h"

namespace nkm::session {

struct PacketCheck {
  // NKM7_OK, NKM7_ERR_DATA_CHECK, or the module library's error of `step`,
  // which leaves no word to scan.
  int32_t result = NKM7_OK;
  std::string step;
  std::vector<BadPlace> places;  // indices in the piece
  std::vector<trigger::WordBreak> breaks;
  std::size_t scannable = 0;  // the words that may trigger
};

PacketCheck CheckPacket(TModuleRecord& module, std::span<const uint32_t> data,
                        std::span<const uint32_t> marks);

}  // namespace nkm::session
