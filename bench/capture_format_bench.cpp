// Each capture format's writing speed, words per second, against raw written
// to the same folder in the same run: packets of 200001 words (10 ms at the
// top rate) appended until 4 M words, then the file finished (for sr, the zip
// built). The folder is NKM_BENCH_CAPTURE_FOLDER, /dev/shm by default, so that
// the figure is the writer's and not the disk's. Then the same for 8 modules
// recorded in step, in frames (a word of every module) a second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "capture_writer.h"
#include "nkm/wire/stream_word.h"
#include "nkm7api.h"

namespace nkm::bench {
namespace {

constexpr std::size_t kPacketWords = 200001;
constexpr std::size_t kPackets = 20;

enum class Pattern { kCounter, kRandom };

// The demo server's counter, or random words: every line changes on about
// half the words, the worst case for vcd and for sr's compression. A second
// mark falls once in each packet.
struct Packets {
  std::vector<std::vector<uint32_t>> data, marks;
};

Packets MakePackets(Pattern pattern) {
  Packets packets;
  uint32_t state = 1;
  uint64_t index = 0;
  for (std::size_t p = 0; p < kPackets; ++p) {
    std::vector<uint32_t> data(kPacketWords), marks(kPacketWords);
    for (std::size_t i = 0; i < kPacketWords; ++i, ++index) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      data[i] = pattern == Pattern::kCounter ? static_cast<uint32_t>(index) : state;
      uint32_t flags = i == kPacketWords / 2 ? NKM7_MARK_SECOND_FLAG : 0;
      marks[i] = wire::MakeMarkWord(data[i], static_cast<uint32_t>(index), flags);
    }
    packets.data.push_back(std::move(data));
    packets.marks.push_back(std::move(marks));
  }
  return packets;
}

const Packets& PacketsOf(Pattern pattern) {
  static const Packets counter = MakePackets(Pattern::kCounter);
  static const Packets random = MakePackets(Pattern::kRandom);
  return pattern == Pattern::kCounter ? counter : random;
}

std::filesystem::path CaptureFolder() {
  const char* chosen = std::getenv("NKM_BENCH_CAPTURE_FOLDER");
  return chosen != nullptr && *chosen != '\0' ? chosen : "/dev/shm";
}

void WriteCapture(benchmark::State& state, const capture::Format& format, Pattern pattern,
                  capture::Hdf5Compression compression) {
  const Packets& packets = PacketsOf(pattern);
  std::filesystem::path path = CaptureFolder() / ("nkm-bench-capture-" + std::to_string(getpid()) +
                                                  "." + std::string(format.name));
  capture::CaptureInfo info;
  info.rate = 20e6;
  info.compression = compression;
  uintmax_t bytes = 0;
  for (auto _ : state) {
    std::string error;
    auto writer = capture::OpenCaptureWriter(format, path.string(), info, error);
    if (writer == nullptr) {
      state.SkipWithError(error.c_str());
      break;
    }
    bool written = true;
    for (std::size_t p = 0; p < kPackets && written; ++p) {
      written = writer->Append(packets.data[p], packets.marks[p]);
    }
    if (!written || !writer->Finish()) {
      state.SkipWithError(writer->Error().c_str());
      break;
    }
    std::error_code unknown;
    bytes = std::filesystem::file_size(path, unknown);
  }
  // What a compression saves: the file's bytes a word (raw's are 8).
  state.counters["file_bytes_per_word"] =
      static_cast<double>(bytes) / static_cast<double>(kPackets * kPacketWords);
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets * kPacketWords));
}

// Modules recorded in step, each module's packet in a buffer of its own as a
// session receives them: a few packets of every module, each module's words
// the one-module packet's with its own bits flipped, appended in turn until
// as many words a module as above.
constexpr std::size_t kModulePackets = 4;

struct ModulePackets {
  std::size_t modules = 0;
  std::vector<std::vector<uint32_t>> data, marks;  // a packet's modules, one after another
};

ModulePackets MakeModulePackets(Pattern pattern, std::size_t modules) {
  const Packets& packets = PacketsOf(pattern);
  ModulePackets made;
  made.modules = modules;
  for (std::size_t p = 0; p < kModulePackets; ++p) {
    std::vector<uint32_t> data(modules * kPacketWords), marks(modules * kPacketWords);
    for (std::size_t m = 0; m < modules; ++m) {
      for (std::size_t i = 0; i < kPacketWords; ++i) {
        const uint32_t word = packets.data[p][i] ^ (0x01010101u * static_cast<uint32_t>(m));
        data[m * kPacketWords + i] = word;
        marks[m * kPacketWords + i] =
            wire::MakeMarkWord(word, static_cast<uint32_t>(p * kPacketWords + i),
                               packets.marks[p][i] & NKM7_MARK_SECOND_FLAG);
      }
    }
    made.data.push_back(std::move(data));
    made.marks.push_back(std::move(marks));
  }
  return made;
}

// Frames (a word of every module) a second.
void WriteModules(benchmark::State& state, const capture::Format& format, Pattern pattern,
                  std::size_t modules) {
  const ModulePackets packets = MakeModulePackets(pattern, modules);
  std::filesystem::path path = CaptureFolder() / ("nkm-bench-modules-" + std::to_string(getpid()) +
                                                  "." + std::string(format.name));
  capture::CaptureInfo info;
  info.rate = 20e6;
  for (std::size_t m = 0; m < modules; ++m) info.slots.push_back(static_cast<int>(m + 1));
  for (auto _ : state) {
    std::string error;
    auto writer = capture::OpenCaptureWriter(format, path.string(), info, error);
    if (writer == nullptr) {
      state.SkipWithError(error.c_str());
      break;
    }
    bool written = true;
    for (std::size_t p = 0; p < kPackets && written; ++p) {
      const std::size_t at = p % kModulePackets;
      written = writer->Append(capture::Frames(packets.data[at].data(), packets.marks[at].data(),
                                               kPacketWords, modules, kPacketWords));
    }
    if (!written || !writer->Finish()) {
      state.SkipWithError(writer->Error().c_str());
      break;
    }
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackets * kPacketWords));
  state.counters["module_words_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kPackets * kPacketWords * modules),
      benchmark::Counter::kIsRate);
}

// Named BM_WriteCapture/FORMAT/PATTERN, every format of the table in its
// order, as bench/run reads them; then BM_WriteModules/FORMAT/8/PATTERN, the
// same words of 8 modules in step.
void RegisterFormats() {
  for (auto [pattern, pattern_name] :
       {std::pair{Pattern::kCounter, "counter"}, std::pair{Pattern::kRandom, "random"}}) {
    for (const capture::Format& format : capture::AllFormats()) {
      std::string name = "BM_WriteCapture/" + std::string(format.name) + "/" + pattern_name;
      benchmark::RegisterBenchmark(name.c_str(), WriteCapture, format, pattern,
                                   capture::kDefaultHdf5Compression)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    // h5's compressions but its default, as formats of their own: h5-lzf, ...
    for (auto compression : {capture::Hdf5Compression::kNone, capture::Hdf5Compression::kLzf,
                             capture::Hdf5Compression::kDeflate}) {
      if (compression == capture::kDefaultHdf5Compression) continue;
      std::string name = "BM_WriteCapture/h5-" +
                         std::string(capture::Hdf5CompressionName(compression)) + "/" +
                         pattern_name;
      benchmark::RegisterBenchmark(name.c_str(), WriteCapture, *capture::ParseFormat("h5"), pattern,
                                   compression)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  constexpr std::size_t kModules = 8;
  for (auto [pattern, pattern_name] :
       {std::pair{Pattern::kCounter, "counter"}, std::pair{Pattern::kRandom, "random"}}) {
    for (const capture::Format& format : capture::AllFormats()) {
      std::string name = "BM_WriteModules/" + std::string(format.name) + "/" +
                         std::to_string(kModules) + "/" + pattern_name;
      benchmark::RegisterBenchmark(name.c_str(), WriteModules, format, pattern, kModules)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
}

}  // namespace
}  // namespace nkm::bench

int main(int argc, char** argv) {
  nkm::bench::RegisterFormats();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
