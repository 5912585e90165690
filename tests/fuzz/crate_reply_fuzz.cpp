// The crate client library's reply decoding on arbitrary bytes, through its C
// functions: a stand-in server greets it, and the fuzzer's bytes answer its
// crate listing or, after a crate open, its module-type listing. The library
// must answer a result code, fill its tables within their sizes and never
// hang; an input whose first byte is odd takes the module-type road.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "nkm/wire/messages.h"
#include "nkmapi.h"
#include "scripted_peer.h"

namespace {

using namespace nkm;

fuzz::ScriptedPeer* peer = nullptr;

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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  peer = new fuzz::ScriptedPeer();
  setenv("NKM_SERVER_PORT", std::to_string(peer->port()).c_str(), 1);
  setenv("NKM_TIMEOUT_MS", "2000", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool crate_road = (data[0] & 1u) != 0;
  const std::span<const uint8_t> tail(data + 1, size - 1);

  std::vector<std::vector<uint8_t>> answers{EncodedPayload(wire::HelloReply{})};
  if (crate_road) answers.push_back(EncodedPayload(wire::StatusReply{}));
  std::thread serving([&] { peer->ServeOne(answers, tail); });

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
  serving.join();
  return 0;
}
