// nkm7_stream_loop: the C baseline of the Python package's stream loop
// (bench/python_stream_loop.py). One module client receives packets of a fixed
// size and passes each through the data check, so the two loops differ only in
// the language around the same two calls.
//   nkm7_stream_loop stream RATE SECONDS WORDS  packets of WORDS at RATE words/s
//   nkm7_stream_loop calls COUNT                a receive that does not wait and
//                                               the check of what it gave, COUNT times
// Opens slot 3 of crate NKM-0001 on the server that NKM_SERVER_PORT names.
// Prints "key value" lines: what was received and checked, the time, and the
// process's CPU time (its every thread, the library's reader among them).
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nkm7api.h"
#include "nkmapi.h"
#include "process_cpu.h"
#include "server_port.h"

namespace {

constexpr int32_t kRecvTimeoutMs = 20000;
constexpr int32_t kSlot = 3;

using Clock = std::chrono::steady_clock;

bool OpenAndStart(TModuleRecord& module, double rate) {
  NKM7_Init(&module);
  const int32_t opened = NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS,
                                   nkm::bench::ServerPortFromEnvironment(), "NKM-0001", kSlot);
  if (opened != NKM7_OK) {
    std::fprintf(stderr, "nkm7_stream_loop: open: %s\n", NKM7_ResultName(opened));
    return false;
  }
  module.StreamRate = rate;
  const int32_t configured = NKM7_Config(&module);
  const int32_t started = configured == NKM7_OK ? NKM7_StartStreamRead(&module) : configured;
  if (started != NKM7_OK) {
    std::fprintf(stderr, "nkm7_stream_loop: stream start: %s\n", NKM7_ResultName(started));
    NKM7_Close(&module);
    return false;
  }
  return true;
}

int Stream(double rate, double seconds, int32_t words) {
  TModuleRecord module;
  if (!OpenAndStart(module, rate)) return 1;
  std::vector<uint32_t> data(static_cast<std::size_t>(words));
  std::vector<uint32_t> marks(static_cast<std::size_t>(words));
  uint64_t packets = 0, received_words = 0, short_packets = 0, failed_checks = 0;
  int32_t first_failure = 0;
  const double cpu_start = nkm::bench::ProcessCpuSeconds();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    int32_t count = NKM7_Recv(&module, data.data(), marks.data(), words, kRecvTimeoutMs);
    if (count < 0) {
      first_failure = count;
      break;
    }
    ++packets;
    received_words += static_cast<uint64_t>(count);
    if (count < words) ++short_packets;
    const int32_t checked = NKM7_ProcessData(&module, data.data(), marks.data(), &count);
    if (checked != NKM7_OK) {
      ++failed_checks;
      first_failure = checked;
      break;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = nkm::bench::ProcessCpuSeconds() - cpu_start;
  NKM7_StopStreamRead(&module);
  NKM7_Close(&module);
  std::printf("packets %llu\nwords %llu\nshort_packets %llu\nfailed_checks %llu\n",
              static_cast<unsigned long long>(packets),
              static_cast<unsigned long long>(received_words),
              static_cast<unsigned long long>(short_packets),
              static_cast<unsigned long long>(failed_checks));
  std::printf("first_failure %s\nseconds %.3f\ncpu_seconds %.3f\n",
              first_failure != 0 ? NKM7_ResultName(first_failure) : "none", elapsed, cpu);
  return first_failure == 0 && short_packets == 0 ? 0 : 1;
}

// A stream too slow to bring a word between calls: each receive returns at
// once, so a pair of calls costs only the way into the library and back.
int Calls(int64_t count) {
  TModuleRecord module;
  if (!OpenAndStart(module, 1.0)) return 1;
  uint32_t data[1];
  uint32_t marks[1];
  const Clock::time_point start = Clock::now();
  for (int64_t i = 0; i < count; ++i) {
    int32_t got = NKM7_Recv(&module, data, marks, 1, 0);
    if (got < 0 || NKM7_ProcessData(&module, data, marks, &got) != NKM7_OK) return 1;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  NKM7_StopStreamRead(&module);
  NKM7_Close(&module);
  std::printf("calls %lld\nseconds_per_call %.9f\n", static_cast<long long>(count),
              elapsed / static_cast<double>(count));
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc == 5 && std::strcmp(argv[1], "stream") == 0) {
    const double rate = std::atof(argv[2]);
    const double seconds = std::atof(argv[3]);
    const int32_t words = std::atoi(argv[4]);
    if (rate >= 1 && seconds > 0 && words > 0) return Stream(rate, seconds, words);
  } else if (argc == 3 && std::strcmp(argv[1], "calls") == 0) {
    const long long count = std::atoll(argv[2]);
    if (count > 0) return Calls(count);
  }
  std::fprintf(stderr,
               "usage: nkm7_stream_loop stream RATE SECONDS WORDS\n"
               "       nkm7_stream_loop calls COUNT\n");
  return 2;
}
