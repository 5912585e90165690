// The stream generator on one core: words per second for each port pattern,
// generated straight into a reused stream-block buffer as the server does.
#include <benchmark/benchmark.h>

#include <vector>

#include "nkm/wire/messages.h"
#include "sim/stream_generator.h"

namespace {

using nkm::server::PatternKind;
using nkm::server::PortPattern;
using nkm::server::StreamGenerator;

void BM_GenerateBlock(benchmark::State& state) {
  const PortPattern pattern{static_cast<PatternKind>(state.range(0)), 0xA5A55A5Au, 0, 1, 12345};
  constexpr uint32_t kWords = nkm::wire::kMaxStreamBlockWords;
  StreamGenerator generator;
  generator.Start(pattern);
  std::vector<uint8_t> frame(nkm::wire::kHeaderSize + nkm::wire::StreamBlockPayloadLength(kWords));
  uint8_t* data = frame.data() + nkm::wire::kHeaderSize + nkm::wire::kStreamBlockPrefix;
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(generator.Generate(kWords, data, data + 4 * std::size_t{kWords}));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWords);
  state.SetLabel(std::string(nkm::server::PatternKindName(pattern.kind)));
}

BENCHMARK(BM_GenerateBlock)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
