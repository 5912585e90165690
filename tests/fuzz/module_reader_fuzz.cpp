// The module library's reply and push decoding on arbitrary bytes, through its
// C functions: a stand-in server greets it, and the fuzzer's bytes answer its
// module open (first byte odd) or, after a good open, its stream-start
// request, where the library's reader thread takes them as replies, mark
// pushes and stream blocks. The receive, the data check, a port read and the
// close must then all end with a result code within the time-out, never
// writing past the count asked for.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "nkm/wire/messages.h"
#include "nkm7api.h"
#include "nkmapi.h"
#include "scripted_peer.h"

namespace {

using namespace nkm;

fuzz::ScriptedPeer* peer = nullptr;

constexpr int32_t kAsked = 256;
constexpr uint32_t kUntouched = 0xDEADBEEF;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  peer = new fuzz::ScriptedPeer();
  setenv("NKM_TIMEOUT_MS", "2000", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool open_road = (data[0] & 1u) != 0;
  std::vector<std::vector<uint8_t>> answers{EncodedPayload(wire::HelloReply{})};
  if (!open_road) answers.push_back(EncodedPayload(wire::StatusReply{}));
  std::thread serving([&] { peer->ServeOne(answers, std::span(data + 1, size - 1)); });

  TModuleRecord module;
  NKM7_Init(&module);
  const int32_t opened =
      NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, peer->port(), "NKM-0001", 3);
  if (!open_road && opened != NKM7_OK) std::abort();
  if (opened != NKM7_OK && opened != NKM7_ERR_MODULE_BUSY) {
    if (opened >= 0 || NKM7_Close(&module) != NKM7_ERR_NOT_OPEN) std::abort();
    serving.join();
    return 0;
  }
  NKM7_StartStreamRead(&module);

  static std::array<uint32_t, kAsked + 64> words;
  static std::array<uint32_t, kAsked + 64> marks;
  words.fill(kUntouched);
  marks.fill(kUntouched);
  int32_t received = NKM7_Recv(&module, words.data(), marks.data(), kAsked, 1);
  if (received > kAsked) std::abort();
  for (std::size_t i = kAsked; i < words.size(); ++i) {
    if (words[i] != kUntouched || marks[i] != kUntouched) std::abort();
  }
  if (received > 0) {
    const int32_t before = received;
    NKM7_ProcessData(&module, words.data(), marks.data(), &received);
    if (received < 0 || received > before) std::abort();
  }
  uint32_t port = 0;
  NKM7_ReadPort(&module, &port);
  NKM7_StopStreamRead(&module);
  if (NKM7_Close(&module) != NKM7_OK) std::abort();
  serving.join();
  return 0;
}
