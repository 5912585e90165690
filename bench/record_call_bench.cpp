// What a call costs before it reaches the server: the record's check against
// the library's table, the fork rule included (a flag in the table entry,
// set once in a forked child), against a getpid() per call, the other way of
// telling a child from its parent.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>

#include "bench_module.h"
#include "nkm7api.h"

namespace nkm::bench {
namespace {

// NKM7_ProcessData of no words: the record check and nothing after it.
void BM_RecordCheckedCall(benchmark::State& state) {
  TModuleRecord module;
  if (!OpenModule(module, Pacing::kAtRate, kFirstSlot)) {
    state.SkipWithError("no module");
    return;
  }
  uint32_t word = 0;
  for (auto _ : state) {
    int32_t count = 0;
    benchmark::DoNotOptimize(NKM7_ProcessData(&module, &word, &word, &count));
  }
  NKM7_Close(&module);
}
BENCHMARK(BM_RecordCheckedCall);

void BM_ProcessIdCheck(benchmark::State& state) {
  const pid_t parent = ::getpid();
  for (auto _ : state) benchmark::DoNotOptimize(::getpid() == parent);
}
BENCHMARK(BM_ProcessIdCheck);

}  // namespace
}  // namespace nkm::bench
