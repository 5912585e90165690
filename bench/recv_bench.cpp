// NKM7_Recv against a plain loopback TCP read of the same stream from the same
// server, and NKM7_Recv keeping up with paced streams.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "bench_module.h"
#include "nkm/client/exchange.h"
#include "nkm/client/reply.h"
#include "nkm7api.h"
#include "nkmapi.h"
#include "process_cpu.h"

namespace nkm::bench {
namespace {

constexpr int32_t kPacketWords = 1 << 20;
constexpr std::size_t kWordBytes = 8;  // a data word and its time-mark word

// Opens a module and starts its stream over the protocol itself, then reads
// the bytes as they come (the start reply and the marks push among them),
// nothing else: the most a client could move.
void BM_PlainTcpRead(benchmark::State& state) {
  client::Socket socket;
  client::Exchange exchange(socket);
  const client::Deadline deadline = client::DeadlineAfter(std::chrono::seconds(10));
  std::vector<uint8_t> payload;
  wire::StatusReply reply;
  // Busy still opens: the connection of the benchmark's previous run may not
  // be taken down yet on the server's other thread.
  const auto opened = [&] {
    const int32_t status = client::DecodeReply(payload, reply);
    return status == NKM_OK || status == NKM7_ERR_MODULE_BUSY;
  };
  if (exchange.Greet(nkm::client::ServerTarget{NKM_DEFAULT_SERVER_ADDRESS, {}},
                     ServerPort(Pacing::kUnthrottled), wire::ClientRole::kModuleClient,
                     deadline) != NKM_OK ||
      exchange.Call(wire::MessageType::kModuleOpen,
                    wire::ModuleOpenRequest{wire::Serial{'N', 'K', 'M', '-', '0', '0', '0', '1'},
                                            static_cast<uint8_t>(kFirstSlot)},
                    payload, deadline) != NKM_OK ||
      !opened() ||
      socket.SendAll(wire::MakeFrame(wire::MessageType::kStreamStart, exchange.next_id(),
                                     wire::EmptyRequest{}),
                     deadline) != client::IoStatus::kOk) {
    state.SkipWithError("cannot start the stream");
    return;
  }
  std::vector<uint8_t> buffer(std::size_t{1} << 20);
  for (auto _ : state) {
    std::size_t left = kPacketWords * kWordBytes;
    while (left > 0) {
      const iovec part{buffer.data(), std::min(left, buffer.size())};
      std::size_t received = 0;
      if (socket.ReceiveSome(std::span(&part, 1), client::Deadline::max(), received) !=
          client::IoStatus::kOk) {
        state.SkipWithError("connection lost");
        return;
      }
      left -= received;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations() * kPacketWords);
}
BENCHMARK(BM_PlainTcpRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same stream through the module library, a packet of 2^20 words a call.
void BM_Recv(benchmark::State& state) {
  TModuleRecord module;
  if (!OpenModule(module, Pacing::kUnthrottled, kFirstSlot) ||
      NKM7_StartStreamRead(&module) != NKM7_OK) {
    state.SkipWithError("cannot start the stream");
    return;
  }
  std::vector<uint32_t> data(kPacketWords);
  std::vector<uint32_t> marks(kPacketWords);
  for (auto _ : state) {
    if (NKM7_Recv(&module, data.data(), marks.data(), kPacketWords, 5000) != kPacketWords) {
      state.SkipWithError("short packet");
      break;
    }
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(marks.data());
  }
  state.SetItemsProcessed(state.iterations() * kPacketWords);
  NKM7_Close(&module);
}
BENCHMARK(BM_Recv)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A paced stream received in packets of 10 ms, each through the data check,
// as the program's stream timer does: the receive keeps up when it takes in
// the rate and the check never fails.
void BM_RecvAtRate(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto packet = static_cast<int32_t>(rate / 100);
  TModuleRecord module;
  if (!OpenModule(module, Pacing::kAtRate, kSecondSlot)) {
    state.SkipWithError("cannot open the module");
    return;
  }
  module.StreamRate = rate;
  if (NKM7_Config(&module) != NKM7_OK || NKM7_StartStreamRead(&module) != NKM7_OK) {
    state.SkipWithError("cannot start the stream");
    return;
  }
  std::vector<uint32_t> data(static_cast<std::size_t>(packet));
  std::vector<uint32_t> marks(static_cast<std::size_t>(packet));
  int64_t received = 0;
  int64_t check_failures = 0;
  const double cpu_before = ProcessCpuSeconds();
  const auto wall_before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int32_t words = NKM7_Recv(&module, data.data(), marks.data(), packet, 1000);
    int32_t checked = words;
    if (words < 0 || NKM7_ProcessData(&module, data.data(), marks.data(), &checked) != NKM7_OK) {
      ++check_failures;
    }
    received += words > 0 ? words : 0;
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = ProcessCpuSeconds() - cpu_before;
  state.SetItemsProcessed(received);
  state.counters["of_rate"] = received / wall / rate;
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
  state.counters["cpu_percent_per_mwords"] = 100.0 * cpu / wall / (rate / 1e6);
  state.counters["check_failures"] = static_cast<double>(check_failures);
  NKM7_Close(&module);
}
BENCHMARK(BM_RecvAtRate)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nkm::bench
