// The trigger scan of nkm stream on one core against a plain memchr-like pass
// (std::find of a word that is not there) over the same words: counter words
// in a packet of 50 ms at the top rate, a three-line condition that meets one
// word in 131072, as the stream's scan resumes after each hit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "event_windows.h"
#include "trigger_scan.h"

namespace {

constexpr std::size_t kPacket = 1'000'000;

struct Words {
  std::vector<uint32_t> data = std::vector<uint32_t>(kPacket);
  std::vector<uint32_t> marks = std::vector<uint32_t>(kPacket, 0);
  Words() { std::iota(data.begin(), data.end(), 0u); }
};

nkm::trigger::TriggerCondition Condition(const char* text) {
  std::string error;
  return *nkm::trigger::ParseTriggerCondition(text, error);
}

void BM_TriggerScan(benchmark::State& state) {
  const Words words;
  const auto condition = Condition("in16=r,in3=0,in5=0");
  std::size_t hits = 0;
  for (auto _ : state) {
    std::size_t at = 0;
    while (at < kPacket) {
      const std::span<const uint32_t> data(words.data.data() + at, kPacket - at);
      const std::span<const uint32_t> marks(words.marks.data() + at, kPacket - at);
      const std::size_t found =
          at + nkm::trigger::FindTrigger(condition,
                                         at == 0 ? std::nullopt : std::optional(words.data[at - 1]),
                                         data, marks);
      hits += found < kPacket;
      at = found + 1;
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_TriggerScan);

void BM_MemchrLikePass(benchmark::State& state) {
  const Words words;
  for (auto _ : state) {
    // 0xFFFFFFFF is no counter word of the packet: the pass reads them all.
    benchmark::DoNotOptimize(std::find(words.data.begin(), words.data.end(), 0xFFFFFFFFu));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_MemchrLikePass);

// The scan with the windows cut: pre 1000 and post 9000 around each hit, the
// words kept and moved as the stream's do.
void BM_TriggerWindows(benchmark::State& state) {
  const Words words;
  nkm::trigger::EventWindows windows(Condition("in16=r,in3=0,in5=0"), 1, 0, 1000, 9000, 0);
  std::size_t events = 0;
  const nkm::trigger::EventWindows::Sink sink = [&](const nkm::trigger::TriggerEvent& event) {
    benchmark::DoNotOptimize(event.data().data());
    ++events;
    return true;
  };
  for (auto _ : state) windows.Feed(words.data, words.marks, kPacket, sink);
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_TriggerWindows);

// The same with 16 modules in step, the condition on the sixth's words: the
// scan stays on one module, every module's words are kept. Items are the
// words of all modules.
void BM_TriggerWindowsInStep(benchmark::State& state) {
  constexpr std::size_t kModules = 16;
  std::vector<uint32_t> data(kModules * kPacket);
  std::vector<uint32_t> marks(kModules * kPacket, 0);
  for (std::size_t m = 0; m < kModules; ++m) {
    std::iota(data.begin() + static_cast<std::ptrdiff_t>(m * kPacket),
              data.begin() + static_cast<std::ptrdiff_t>((m + 1) * kPacket), 0u);
  }
  const nkm::capture::Frames words(data.data(), marks.data(), kPacket, kModules, kPacket);
  nkm::trigger::EventWindows windows(Condition("in16=r,in3=0,in5=0"), kModules, 5, 1000, 9000, 0);
  std::size_t events = 0;
  const nkm::trigger::EventWindows::Sink sink = [&](const nkm::trigger::TriggerEvent& event) {
    benchmark::DoNotOptimize(event.data(kModules - 1).data());
    ++events;
    return true;
  };
  for (auto _ : state) windows.Feed(words, kPacket, sink);
  benchmark::DoNotOptimize(events);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPacket * kModules));
}
BENCHMARK(BM_TriggerWindowsInStep);

// A width condition's scan and windows: in20=p<2 on counter words (line 20
// holds each level 2^20 words) with line 20 flipped for one word every
// 100 000 words, as the server's glitch fault makes them; each glitch is a
// one-word pulse, an event.
void BM_WidthWindowsGlitches(benchmark::State& state) {
  Words words;
  constexpr std::size_t kEvery = 100'000;
  for (std::size_t i = kEvery / 2; i < kPacket; i += kEvery) words.data[i] ^= 1u << 20;
  nkm::trigger::EventWindows windows(Condition("in20=p<2"), 1, 0, 1000, 9000, 0);
  std::size_t events = 0;
  const nkm::trigger::EventWindows::Sink sink = [&](const nkm::trigger::TriggerEvent& event) {
    benchmark::DoNotOptimize(event.data().data());
    ++events;
    return true;
  };
  for (auto _ : state) windows.Feed(words.data, words.marks, kPacket, sink);
  if (events < state.iterations() * (kPacket / kEvery)) state.SkipWithError("a glitch was missed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_WidthWindowsGlitches);

// The worst a width scan meets: an edge on its line at every word (line 0 of
// the counter), each one a run to measure; in0=p>1 never holds.
void BM_WidthScanEdgeEveryWord(benchmark::State& state) {
  const Words words;
  nkm::trigger::EventWindows windows(Condition("in0=p>1"), 1, 0, 1000, 9000, 0);
  const nkm::trigger::EventWindows::Sink sink = [&](const nkm::trigger::TriggerEvent&) {
    return true;
  };
  for (auto _ : state) windows.Feed(words.data, words.marks, kPacket, sink);
  if (windows.triggers() != 0) state.SkipWithError("in0=p>1 met on counter words");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_WidthScanEdgeEveryWord);

}  // namespace

BENCHMARK_MAIN();
