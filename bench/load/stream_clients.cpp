// nkm-load-stream-clients: many module clients streaming at once through the
// real module library, each on a thread of its own, each packet received and
// passed through the library's data check.
//   nkm-load-stream-clients CLIENTS RATE SECONDS
// Client k opens slot k % 16 + 1 of crate "LOAD-<k / 16>" on the server that
// NKM_SERVER_PORT names (bench/load/layout-64.json has 64 such modules). Each
// packet asks for a tenth of a second of words. Prints one line per client and
// the totals; exits 1 when any packet was short or failed the check.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "nkm7api.h"
#include "nkmapi.h"
#include "server_port.h"

namespace {

// One client's outcome. Its own thread alone writes it and main reads it after the join, so it
// needs no lock. When the open fails, config and the counts stay 0.
struct ClientResult {
  int32_t open = 0;
  int32_t config = 0;
  uint64_t packets = 0;
  uint64_t words = 0;
  uint64_t short_packets = 0;
  uint64_t failed_checks = 0;
  int32_t first_failure = 0;
};

constexpr int32_t kRecvTimeoutMs = 20000;

// Client 37, for example, opens slot 37 % 16 + 1 = 6 of crate LOAD-2. Unlike OpenModule, a busy
// module ends the client here and counts as a failure.
void RunClient(int index, int32_t rate, std::chrono::seconds length, ClientResult& result) {
  TModuleRecord module;
  NKM7_Init(&module);
  const std::string serial = "LOAD-" + std::to_string(index / 16);
  result.open = NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS,
                          nkm::bench::ServerPortFromEnvironment(), serial.c_str(), index % 16 + 1);
  if (result.open != NKM7_OK) return;
  module.StreamRate = rate;
  result.config = NKM7_Config(&module);
  if (result.config == NKM7_OK) {
    // A rate of 1000000 asks for 100000 words a packet; a rate below 10 would divide to 0, so it
    // asks for one.
    const int32_t asked = rate / 10 > 0 ? rate / 10 : 1;
    std::vector<uint32_t> data(static_cast<std::size_t>(asked));
    std::vector<uint32_t> marks(static_cast<std::size_t>(asked));
    NKM7_StartStreamRead(&module);
    const auto end = std::chrono::steady_clock::now() + length;
    // The time is checked only between packets, so a receive still waiting can carry the run past
    // its length.
    while (std::chrono::steady_clock::now() < end) {
      int32_t received = NKM7_Recv(&module, data.data(), marks.data(), asked, kRecvTimeoutMs);
      ++result.packets;
      if (received < asked) ++result.short_packets;
      if (received > 0) result.words += static_cast<uint64_t>(received);
      // The count goes in by pointer, so the test below sees what this call left in it, while the
      // tallies above used what NKM7_Recv returned.
      const int32_t checked = NKM7_ProcessData(&module, data.data(), marks.data(), &received);
      if (checked != NKM7_OK || received < asked) {
        ++result.failed_checks;
        // -1 marks a short packet that the check itself accepted. The first failure ends the
        // stream, so failed_checks never passes 1.
        if (result.first_failure == 0) result.first_failure = checked != NKM7_OK ? checked : -1;
        break;
      }
    }
    NKM7_StopStreamRead(&module);
  }
  NKM7_Close(&module);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: nkm-load-stream-clients CLIENTS RATE SECONDS\n");
    return 2;
  }
  const int clients = std::atoi(argv[1]);
  const int32_t rate = std::atoi(argv[2]);
  const std::chrono::seconds length(std::atoi(argv[3]));
  // atoi gives 0 for text that is no number, so that is refused here too.
  if (clients < 1 || clients > 256 || rate < 1 || length.count() < 1) {
    std::fprintf(stderr, "nkm-load-stream-clients: CLIENTS 1..256, RATE and SECONDS above 0\n");
    return 2;
  }

  // Sized in full before any thread starts: each thread holds a reference to its element, which
  // growing the vector would invalidate.
  std::vector<ClientResult> results(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(RunClient, i, rate, length,
                         std::ref(results[static_cast<std::size_t>(i)]));
  }
  for (std::thread& thread : threads) thread.join();
  // Opening, configuring and closing fall within this time, so the words/s printed below is
  // somewhat under the streaming rate itself.
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  uint64_t words = 0;
  uint64_t packets = 0;
  uint64_t bad = 0;
  for (int i = 0; i < clients; ++i) {
    const ClientResult& r = results[static_cast<std::size_t>(i)];
    std::printf(
        "client %2d: open %d config %d packets %llu words %llu short %llu failed checks %llu%s\n",
        i, r.open, r.config, static_cast<unsigned long long>(r.packets),
        static_cast<unsigned long long>(r.words), static_cast<unsigned long long>(r.short_packets),
        static_cast<unsigned long long>(r.failed_checks),
        r.first_failure != 0 ? (" first failure " + std::to_string(r.first_failure)).c_str() : "");
    words += r.words;
    packets += r.packets;
    // A client counts once as bad, however many of its steps failed.
    if (r.open != NKM7_OK || r.config != NKM7_OK || r.short_packets != 0 || r.failed_checks != 0) {
      ++bad;
    }
  }
  std::printf(
      "%d clients at %d words/s for %.1f s: %llu packets, %llu words (%.0f words/s in all), "
      "%llu clients with a failure\n",
      clients, rate, elapsed, static_cast<unsigned long long>(packets),
      static_cast<unsigned long long>(words), static_cast<double>(words) / elapsed,
      static_cast<unsigned long long>(bad));
  return bad == 0 ? 0 : 1;
}
