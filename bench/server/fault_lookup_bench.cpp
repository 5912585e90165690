// What armed faults cost the work that they do not touch: a stream block with
// faults armed further on in its own stream, and a request with fail faults
// armed for other targets. Both must stay flat as the number armed grows.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <vector>

#include "nkm/wire/messages.h"
#include "sim/simulation.h"
#include "sim/stream_generator.h"

namespace {

using nkm::server::StreamGenerator;

void BM_BlockWithFaultsArmedAhead(benchmark::State& state) {
  constexpr uint32_t kWords = nkm::wire::kMaxStreamBlockWords;
  StreamGenerator generator;
  generator.Start({nkm::server::PatternKind::kCounter, 0, 0, 1, 1});
  // Far enough ahead that none fires during the run.
  for (int64_t i = 0; i < state.range(0); ++i) {
    generator.Arm(i % 2 == 0 ? nkm::server::WordFault::kDrop : nkm::server::WordFault::kCorrupt,
                  (uint64_t{1} << 47) + static_cast<uint64_t>(i));
  }
  std::vector<uint8_t> frame(nkm::wire::kHeaderSize + nkm::wire::StreamBlockPayloadLength(kWords));
  uint8_t* data = frame.data() + nkm::wire::kHeaderSize + nkm::wire::kStreamBlockPrefix;
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(generator.Generate(kWords, data, data + std::size_t{4} * kWords));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_BlockWithFaultsArmedAhead)->Arg(0)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_RequestWithFailFaultsArmedElsewhere(benchmark::State& state) {
  asio::io_context io;
  nkm::server::SilentLog log;
  nkm::server::Simulation simulation(io, nkm::server::DemoLayout(), log, false);
  const std::string fail = nlohmann::json{
      {"command", "fail"},
      {"operation", "read_port"},
      {"code", -25},
      {"crate", "NKM-0002"},
      {"slot", 1}}.dump();
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (simulation.Control(fail, 1).status != 0) {
      state.SkipWithError("a fault was refused");
      return;
    }
  }
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(
        simulation.TakeFailure(nkm::server::Operation::kReadPort, "NKM-0001", 3, 1));
  }
}
BENCHMARK(BM_RequestWithFailFaultsArmedElsewhere)->Arg(0)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
