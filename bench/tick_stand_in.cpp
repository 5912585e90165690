/*
 * Replaces the module library's calls with ones that need no server and never wait, so a tick's
 * own cost can be timed. PreparePacket fills one shared packet, NKM7_Recv copies it out afresh on
 * each call, and NKM7_ProcessData runs the real word check on the copy. Until a packet is
 * prepared, a receive gives 0 words.
 */
#include "tick_stand_in.h"

#include <algorithm>
#include <cstring>

#include "data_check.h"
#include "nkm/wire/stream_word.h"
#include "nkm7api.h"

namespace nkm::bench {
namespace {

PreparedPacket Packet;

}  // namespace

const PreparedPacket& PreparePacket(std::size_t Words) {
  Packet.Data.resize(Words);
  Packet.Marks.resize(Words);
  for (std::size_t i = 0; i < Words; ++i) {
    Packet.Data[i] = static_cast<uint32_t>(i * 2654435761u);
    // Counters run from 0, matching the start value NKM7_ProcessData passes to the check.
    Packet.Marks[i] = wire::MakeMarkWord(Packet.Data[i], static_cast<uint32_t>(i), 0);
  }
  return Packet;
}

}  // namespace nkm::bench

extern "C" {

int32_t NKM7_Config(TModuleRecord*) {
  return NKM7_OK;
}
int32_t NKM7_StartStreamRead(TModuleRecord*) {
  return NKM7_OK;
}
int32_t NKM7_StopStreamRead(TModuleRecord*) {
  return NKM7_OK;
}

int32_t NKM7_Recv(TModuleRecord*, uint32_t* Data, uint32_t* Marks, int32_t Count, int32_t) {
  // A negative Count becomes 0, and one above the packet size yields a short receive.
  const auto Words =
      std::min(static_cast<std::size_t>(std::max(Count, 0)), nkm::bench::Packet.Data.size());
  std::memcpy(Data, nkm::bench::Packet.Data.data(), Words * sizeof(uint32_t));
  std::memcpy(Marks, nkm::bench::Packet.Marks.data(), Words * sizeof(uint32_t));
  return static_cast<int32_t>(Words);
}

// Each packet is checked as the first of a stream, so every tick passes.
int32_t NKM7_ProcessData(TModuleRecord*, const uint32_t* Data, const uint32_t* Marks,
                         int32_t* Count) {
  const std::size_t Good =
      nkm::module_client::CountGoodWords(Data, Marks, static_cast<std::size_t>(*Count), 0);
  // On failure Count is cut to the number of good words.
  if (Good < static_cast<std::size_t>(*Count)) {
    *Count = static_cast<int32_t>(Good);
    return NKM7_ERR_DATA_CHECK;
  }
  return NKM7_OK;
}

}  // extern "C"
