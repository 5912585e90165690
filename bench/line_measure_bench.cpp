// The line measurements of nkm measure on one core, all 32 lines, over the
// words the trigger scan's benchmark passes (counter words in a packet of
// 50 ms at the top rate), and over random words, where some 16 lines change
// each word: the cost is a visit a changed line, so random words are its worst.
#include <benchmark/benchmark.h>

#include <numeric>
#include <random>
#include <vector>

#include "line_measure.h"

namespace {

constexpr std::size_t kPacket = 1'000'000;

void Measure(benchmark::State& state, const std::vector<uint32_t>& words, bool histogram) {
  nkm::measure::LineMeasure measure(0xFFFFFFFFu, 2, histogram);
  for (auto _ : state) measure.Feed(words);
  benchmark::DoNotOptimize(measure.Result(31).rising);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}

void BM_MeasureCounter(benchmark::State& state) {
  std::vector<uint32_t> words(kPacket);
  std::iota(words.begin(), words.end(), 0u);
  Measure(state, words, state.range(0) != 0);
}
BENCHMARK(BM_MeasureCounter)->Arg(0)->Arg(1);

void BM_MeasureRandom(benchmark::State& state) {
  std::vector<uint32_t> words(kPacket);
  std::mt19937 random(28);
  for (uint32_t& word : words) word = static_cast<uint32_t>(random());
  Measure(state, words, state.range(0) != 0);
}
BENCHMARK(BM_MeasureRandom)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
