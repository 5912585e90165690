#include "packet_check.h"

#include <algorithm>

namespace nkm::session {

PacketCheck CheckPacket(TModuleRecord& module, std::span<const uint32_t> data,
                        std::span<const uint32_t> marks) {
  PacketCheck check;
  const auto received = static_cast<int32_t>(data.size());
  int32_t good = received;
  check.result = NKM7_ProcessData(&module, data.data(), marks.data(), &good);
  check.scannable = data.size();
  if (check.result == NKM7_OK) return check;
  if (check.result != NKM7_ERR_DATA_CHECK) {
    check.step = "checking the data";
    check.scannable = 0;
    return check;
  }
  std::vector<PacketLoss> losses;
  if (const int32_t listed = PacketLosses(module, losses); listed < 0) {
    check.result = listed;
    check.step = "listing the words lost";
    check.scannable = 0;
  }
  // Only words the check passed may trigger, and none across a place where
  // words were lost: a lost word is a check failure, never an edge.
  const auto first_bad = static_cast<std::size_t>(std::clamp(good, 0, received));
  check.places = BadPlaces(data, marks, first_bad, losses);
  for (const BadPlace& place : check.places) check.breaks.push_back({place.index, place.word_bad});
  return check;
}

}  // namespace nkm::session
