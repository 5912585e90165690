// NKM7_ProcessData over a packet of 200001 words against a memcpy of the same
// words: both of its tables copied.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench_module.h"
#include "nkm/wire/stream_word.h"
#include "nkm7api.h"

namespace nkm::bench {
namespace {

constexpr std::size_t kWords = 200001;

// Four tables in one block, each starting 1 KiB further into its page than
// the one before: a copy from one to another never has its loads fall on the
// page offset of the stores just made (the 4 KiB aliasing stall), which
// tables allocated back to back, all page-aligned, can.
class Tables {
 public:
  Tables() : block_(static_cast<uint32_t*>(std::aligned_alloc(4096, 4 * kStride * 4))) {
    for (std::size_t i = 0; i < 4; ++i) table_[i] = block_.get() + i * kStride + i * 256;
  }
  uint32_t* operator[](std::size_t i) { return table_[i]; }

 private:
  static constexpr std::size_t kStride = (kWords + 1024 + 1023) / 1024 * 1024;
  struct Free {
    void operator()(uint32_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint32_t, Free> block_;
  uint32_t* table_[4];
};

// A packet as a stream starts: counter 0 on.
void FillPacket(uint32_t* data, uint32_t* marks) {
  for (std::size_t i = 0; i < kWords; ++i) {
    data[i] = static_cast<uint32_t>(i * 2654435761u);
    marks[i] = wire::MakeMarkWord(data[i], static_cast<uint32_t>(i), 0);
  }
}

void BM_MemcpyPacket(benchmark::State& state) {
  Tables tables;
  FillPacket(tables[0], tables[1]);
  for (auto _ : state) {
    std::memcpy(tables[2], tables[0], kWords * sizeof(uint32_t));
    std::memcpy(tables[3], tables[1], kWords * sizeof(uint32_t));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_MemcpyPacket)->Unit(benchmark::kMicrosecond);

// Each check is of the first packet of a new stream: restarting the stream
// (outside the timing) resets the counter the check expects.
void BM_ProcessData(benchmark::State& state) {
  TModuleRecord module;
  if (!OpenModule(module, Pacing::kAtRate, kFirstSlot)) {
    state.SkipWithError("cannot open the module");
    return;
  }
  module.StreamRate = NKM7_MIN_STREAM_RATE;
  Tables tables;
  FillPacket(tables[0], tables[1]);
  if (NKM7_Config(&module) != NKM7_OK) state.SkipWithError("cannot configure");
  for (auto _ : state) {
    state.PauseTiming();
    const int32_t started = NKM7_StartStreamRead(&module);
    state.ResumeTiming();
    int32_t count = kWords;
    if (started != NKM7_OK || NKM7_ProcessData(&module, tables[0], tables[1], &count) != NKM7_OK) {
      state.SkipWithError("the check failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kWords);
  NKM7_Close(&module);
}
BENCHMARK(BM_ProcessData)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nkm::bench
