// The crate client library's reply decoding on arbitrary bytes, through its C
// functions, in process: the in-process peer greets it, and the fuzzer's bytes
// answer its crate listing or, after a crate open, its module-type listing.
// The library must answer a result code, fill its tables within their sizes
// and never hang. The first byte chooses: bit 0, the module-type road; bits
// 4-7, k, the bytes come 2^(k-1) at a time (k = 0: as many as the library
// asks for). The rest is the answer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "memory_peer.h"
#include "nkm/wire/messages.h"
#include "nkmapi.h"

namespace {

using namespace nkm;

// Guard bytes around each table catch a write past its end.
constexpr uint8_t kGuard = 0xA5;

template <std::size_t N>
bool GuardsHold(const std::array<uint8_t, N>& guard) {
  for (uint8_t b : guard) {
    if (b != kGuard) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool crate_road = (data[0] & 1u) != 0;
  const uint8_t k = data[0] >> 4;
  fuzz::PeerScript script;
  script.answers.push_back(EncodedPayload(wire::HelloReply{}));
  if (crate_road) script.answers.push_back(EncodedPayload(wire::StatusReply{}));
  script.tail = std::span(data + 1, size - 1);
  script.chunk = k == 0 ? SIZE_MAX : std::size_t{1} << (k - 1);
  fuzz::MemoryPeer::Expect(std::move(script));

  TCrateChannel channel;
  NKM_Init(&channel);
  if (crate_road) std::memcpy(channel.CrateSerial, "NKM-0001", 8);
  const int32_t opened = NKM_Open(&channel);
  if (opened != NKM_OK) std::abort();

  struct {
    std::array<uint8_t, 64> before;
    char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH];
    uint16_t codes[NKM_SLOT_COUNT];
    std::array<uint8_t, 64> after;
  } tables;
  tables.before.fill(kGuard);
  tables.after.fill(kGuard);
  std::memset(tables.serials, 0, sizeof tables.serials);
  const int32_t result = crate_road ? NKM_GetCrateModules(&channel, tables.codes)
                                    : NKM_GetCrates(&channel, tables.serials);
  if (result > (crate_road ? 0 : NKM_MAX_CRATES)) std::abort();
  if (!GuardsHold(tables.before) || !GuardsHold(tables.after)) std::abort();
  if (NKM_ResultName(result) == nullptr) std::abort();
  if (NKM_Close(&channel) != NKM_OK) std::abort();
  return 0;
}
