// How fast each capture format is written, against the same words written
// raw and against plain write() of the raw bytes, all to one folder: a
// memory-backed one (/dev/shm) unless NKM_CAPTURE_BENCH_DIR names another,
// so that the figures are the writers' and not a disk's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nkm7api.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "capture_writer.h"

namespace {

// 2^22 words an iteration, in packets of 1 000 000: 50 ms at the top rate,
// as nkm stream hands them over.
constexpr std::size_t kWords = std::size_t{1} << 22;
constexpr std::size_t kPacket = 1'000'000;
constexpr double kRate = 20'000'000;

std::string BenchFolder() {
  if (const char* folder = std::getenv("NKM_CAPTURE_BENCH_DIR")) return folder;
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

std::string BenchPath(const char* name) {
  return BenchFolder() + "/nkm-capture-bench-" + std::to_string(::getpid()) + "." + name;
}

// A counter pattern's stream: every word one more, its mark word's counter
// with it, a start mark at word 0 and a second mark every 20 000 000 words
// (once a second at the top rate), so the waveform formats see the changes
// of a real stream.
struct StreamWords {
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;
  StreamWords() : data(kWords), marks(kWords) {
    for (std::size_t i = 0; i < kWords; ++i) {
      data[i] = static_cast<uint32_t>(i);
      marks[i] = static_cast<uint32_t>(i) & NKM7_MARK_COUNTER_MASK;
      if (i % 20'000'000 == 0) marks[i] |= NKM7_MARK_SECOND_FLAG;
    }
    marks[0] |= NKM7_MARK_START_FLAG;
  }
};

const StreamWords& Words() {
  static const StreamWords words;
  return words;
}

void BM_WriteCapture(benchmark::State& state, nkm::capture::Format format, const char* name) {
  const StreamWords& words = Words();
  const std::string path = BenchPath(name);
  for (auto _ : state) {
    std::string error;
    auto writer = nkm::capture::OpenCaptureWriter(format, path, {kRate, "BENCH", 1}, error);
    if (!writer) {
      state.SkipWithError(error.c_str());
      break;
    }
    bool good = true;
    for (std::size_t at = 0; at < kWords && good; at += kPacket) {
      const std::size_t count = std::min(kPacket, kWords - at);
      good = writer->Append(std::span(words.data.data() + at, count),
                            std::span(words.marks.data() + at, count));
    }
    if (!good || !writer->Finish()) {
      state.SkipWithError(writer->Error().c_str());
      break;
    }
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
}

// The floor for any writer: the raw bytes ready made, handed to write() in
// the same packets.
void BM_PlainWrite(benchmark::State& state) {
  const StreamWords& words = Words();
  std::vector<uint32_t> pairs(2 * kWords);
  for (std::size_t i = 0; i < kWords; ++i) {
    pairs[2 * i] = words.data[i];
    pairs[2 * i + 1] = words.marks[i];
  }
  const std::string path = BenchPath("plain");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot create the bench file");
      break;
    }
    const char* bytes = reinterpret_cast<const char*>(pairs.data());
    std::size_t left = pairs.size() * sizeof(uint32_t);
    while (left > 0) {
      const ssize_t written = ::write(fd, bytes, std::min(left, kPacket * 8));
      if (written <= 0) break;
      bytes += written;
      left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
    if (left > 0) {
      state.SkipWithError("short write to the bench file");
      break;
    }
  }
  std::remove(path.c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWords));
}

BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(BM_WriteCapture, raw, nkm::capture::Format::kRaw, "raw")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_WriteCapture, csv, nkm::capture::Format::kCsv, "csv")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_WriteCapture, vcd, nkm::capture::Format::kVcd, "vcd")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK_CAPTURE(BM_WriteCapture, sr, nkm::capture::Format::kSigrok, "sr")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
