// The module library as the stream tick sees it when nothing has to be waited
// for: NKM7_Recv hands over a prepared packet at once, NKM7_ProcessData runs
// the library's own data check over it. What a tick then costs is the
// program's own work.
#pragma once

#include <cstdint>
#include <vector>

namespace nkm::bench {

// The words every NKM7_Recv copies out, as a fresh stream delivers them:
// counter 0 on, each mark word matching its data word.
struct PreparedPacket {
  std::vector<uint32_t> Data;
  std::vector<uint32_t> Marks;
};

// Prepares a packet of that many words for the stand-in to hand over.
const PreparedPacket& PreparePacket(std::size_t Words);

}  // namespace nkm::bench
