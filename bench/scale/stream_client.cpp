// nkm7-scale-client: one module client, a process of its own, streaming one
// NKM7 through the module library the way the program's tick does: a packet
// of 10 ms of words at a time, each through the library's data check.
//   nkm7-scale-client CRATE SLOT RATE SECONDS
// The server is the one NKM_SERVER_PORT names on this host. Prints one line of
// KEY=VALUE figures (the words, the packets short or failing the check, this
// process's CPU time, its library reader among it) and exits 1 when any packet
// was short or failed.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "nkm7api.h"
#include "nkmapi.h"
#include "process_cpu.h"
#include "server_port.h"

namespace {

constexpr int32_t kRecvTimeoutMs = 20000;

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: nkm7-scale-client CRATE SLOT RATE SECONDS\n");
    return 2;
  }
  const int slot = std::atoi(argv[2]);
  const int32_t rate = std::atoi(argv[3]);
  const double length = std::atof(argv[4]);
  if (slot < 1 || slot > 16 || rate < 100 || !(length > 0)) {
    std::fprintf(stderr, "nkm7-scale-client: SLOT 1..16, RATE from 100, SECONDS above 0\n");
    return 2;
  }
  TModuleRecord module;
  NKM7_Init(&module);
  int32_t status = NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS,
                             nkm::bench::ServerPortFromEnvironment(), argv[1], slot);
  if (status == NKM7_OK) {
    module.StreamRate = rate;
    status = NKM7_Config(&module);
  }
  if (status != NKM7_OK) {
    std::printf("open_or_config=%d\n", status);
    return 1;
  }
  const int32_t asked = rate / 100;
  std::vector<uint32_t> data(static_cast<std::size_t>(asked));
  std::vector<uint32_t> marks(static_cast<std::size_t>(asked));
  uint64_t words = 0;
  uint64_t packets = 0;
  uint64_t short_packets = 0;
  int32_t first_failure = 0;
  const double cpu_before = nkm::bench::ProcessCpuSeconds();
  NKM7_StartStreamRead(&module);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(length);
  while (std::chrono::steady_clock::now() < end) {
    int32_t received = NKM7_Recv(&module, data.data(), marks.data(), asked, kRecvTimeoutMs);
    ++packets;
    if (received > 0) words += static_cast<uint64_t>(received);
    if (received < asked) {
      ++short_packets;
      first_failure = received < 0 ? received : -1;
      break;
    }
    const int32_t checked = NKM7_ProcessData(&module, data.data(), marks.data(), &received);
    if (checked != NKM7_OK) {
      first_failure = checked;
      break;
    }
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = nkm::bench::ProcessCpuSeconds() - cpu_before;
  NKM7_StopStreamRead(&module);
  NKM7_Close(&module);
  std::printf("words=%llu packets=%llu short=%llu first_failure=%d seconds=%.3f cpu_seconds=%.3f\n",
              static_cast<unsigned long long>(words), static_cast<unsigned long long>(packets),
              static_cast<unsigned long long>(short_packets), first_failure, elapsed, cpu);
  return first_failure == 0 ? 0 : 1;
}
