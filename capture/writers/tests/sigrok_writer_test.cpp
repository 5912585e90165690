#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "capture_files.h"
#include "capture_words.h"
#include "capture_writer.h"
#include "sigrok_writer.h"
#include "zip_entries.h"

namespace nkm::capture {
namespace {

using test::CaptureWords;
using test::FormatNamed;
using test::InfoAtRate;
using test::MakeWords;
using test::ReadWholeFile;
using test::Samples;
using test::ScratchFolder;
using test::WriteInPieces;
using test::ZipEntries;

std::map<std::string, std::string> WriteSigrok(const std::string& path, const CaptureWords& words,
                                               double rate) {
  std::string error;
  auto writer = OpenCaptureWriter(FormatNamed("sr"), path, InfoAtRate(rate), error);
  EXPECT_NE(writer, nullptr) << error;
  if (writer == nullptr) return {};
  EXPECT_TRUE(WriteInPieces(*writer, words, 200001)) << writer->Error();
  return ZipEntries(ReadWholeFile(path));
}

TEST(SigrokWriter, HoldsTheVersionTheMetadataAndTheSamplesInChunks) {
  ScratchFolder folder;
  // One whole chunk and three samples over.
  CaptureWords words = MakeWords("random", SigrokWriter::kChunkSamples + 3);
  auto entries = WriteSigrok(folder.File("capture.sr"), words, 20e6);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries["version"], "2");
  std::string metadata = entries["metadata"];
  for (const char* line :
       {"[device 1]\n", "\ncapturefile=logic-1\n", "\ntotal probes=34\n", "\nsamplerate=20000000\n",
        "\nunitsize=5\n", "\nprobe1=in0\n", "\nprobe32=in31\n", "\nprobe33=start_mark\n",
        "\nprobe34=second_mark\n"}) {
    EXPECT_NE(metadata.find(line), std::string::npos) << line << " in\n" << metadata;
  }
  EXPECT_TRUE(entries["logic-1-1"] == Samples(words, 0, SigrokWriter::kChunkSamples));
  EXPECT_TRUE(entries["logic-1-2"] == Samples(words, SigrokWriter::kChunkSamples, 3));
}

TEST(SigrokWriter, ChunksDeflatedOnManyWorkersComeBackInTheirOrder) {
  // In one append, more chunks than the pool holds: the writer takes the
  // oldest back while it gives the next, and none waits for another for good.
  ScratchFolder folder;
  const std::size_t kChunks = ChunkDeflater::MaxWorkers() + ChunkDeflater::kQueued + 2;
  CaptureWords words = MakeWords("random", kChunks * SigrokWriter::kChunkSamples + 17);
  std::string error;
  auto writer =
      OpenCaptureWriter(FormatNamed("sr"), folder.File("capture.sr"), InfoAtRate(20e6), error);
  ASSERT_NE(writer, nullptr) << error;
  ASSERT_TRUE(WriteInPieces(*writer, words, words.data.size())) << writer->Error();
  auto entries = ZipEntries(ReadWholeFile(folder.File("capture.sr")));
  ASSERT_EQ(entries.size(), kChunks + 3);
  for (std::size_t chunk = 0; chunk <= kChunks; ++chunk) {
    const std::size_t from = chunk * SigrokWriter::kChunkSamples;
    EXPECT_TRUE(
        entries["logic-1-" + std::to_string(chunk + 1)] ==
        Samples(words, from, std::min(SigrokWriter::kChunkSamples, words.data.size() - from)))
        << "chunk " << chunk + 1;
  }
}

TEST(SigrokWriter, TheFileIsAWholeSessionAfterEveryChunkBeforeItIsFinished) {
  // So that a capture of hours needs no room beside it, and a kill or a
  // second signal keeps what was written.
  ScratchFolder folder;
  const std::string path = folder.File("capture.sr");
  CaptureWords words = MakeWords("counter", 2 * SigrokWriter::kChunkSamples + 5);
  std::string error;
  auto writer = OpenCaptureWriter(FormatNamed("sr"), path, InfoAtRate(1e6), error);
  ASSERT_NE(writer, nullptr) << error;
  ASSERT_TRUE(writer->Append(words.data, words.marks)) << writer->Error();
  std::map<std::string, std::string> entries;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The workers add the two whole chunks as they finish them; an append of
  // nothing lets the writer add what is done.
  while (entries.count("logic-1-2") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(writer->Append({}, {})) << writer->Error();
    entries = ZipEntries(ReadWholeFile(path));
  }
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_NE(entries["metadata"].find("\nsamplerate=1000000\n"), std::string::npos);
  EXPECT_TRUE(entries["logic-1-1"] == Samples(words, 0, SigrokWriter::kChunkSamples));
  EXPECT_TRUE(entries["logic-1-2"] ==
              Samples(words, SigrokWriter::kChunkSamples, SigrokWriter::kChunkSamples));
  ASSERT_TRUE(writer->Finish()) << writer->Error();
  entries = ZipEntries(ReadWholeFile(path));
  EXPECT_TRUE(entries["logic-1-3"] == Samples(words, 2 * SigrokWriter::kChunkSamples, 5));
}

struct EntryStat {
  uint16_t method;
  uint64_t compressed;
  uint64_t size;
};

// How libzip finds each entry stored: its compression method and sizes.
std::map<std::string, EntryStat> EntryStats(const std::string& path) {
  std::map<std::string, EntryStat> stats;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) return stats;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) == 0) {
      stats[stat.name] = {stat.comp_method, stat.comp_size, stat.size};
    }
  }
  zip_discard(archive);
  return stats;
}

// Words that do not compress cost a copy, not the cores deflate takes: their
// chunk is a stored entry. Words that do are deflated as before, in the same
// file, and every entry reads back word for word.
TEST(SigrokWriter, ChunksThatDoNotCompressAreStoredAndTheOthersDeflated) {
  ScratchFolder folder;
  const std::string mixed_path = folder.File("mixed.sr");
  CaptureWords mixed = MakeWords("mixed", 4 * test::kMixedRun + 100);
  auto entries = WriteSigrok(mixed_path, mixed, static_cast<double>(test::kMixedRun));
  const auto stats = EntryStats(mixed_path);
  ASSERT_EQ(entries.size(), 7u);
  ASSERT_EQ(stats.size(), 7u);
  for (std::size_t entry = 0; entry < 5; ++entry) {
    const std::string name = "logic-1-" + std::to_string(entry + 1);
    const std::size_t from = entry * test::kMixedRun;
    EXPECT_TRUE(entries[name] ==
                Samples(mixed, from, std::min(test::kMixedRun, mixed.data.size() - from)))
        << name;
    const bool random = entry % 2 == 1;
    EXPECT_EQ(stats.at(name).method, random ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << name;
    if (!random && entry < 4) {  // a whole run of the counter
      EXPECT_LT(stats.at(name).compressed, stats.at(name).size / 3) << name;
    }
  }

  // At the top rate, a whole chunk of each.
  for (const char* pattern : {"random", "counter"}) {
    const std::string path = folder.File(std::string(pattern) + ".sr");
    CaptureWords words = MakeWords(pattern, SigrokWriter::kChunkSamples);
    entries = WriteSigrok(path, words, 20e6);
    EXPECT_TRUE(entries["logic-1-1"] == Samples(words, 0, SigrokWriter::kChunkSamples));
    const EntryStat chunk = EntryStats(path).at("logic-1-1");
    const bool random = std::string(pattern) == "random";
    EXPECT_EQ(chunk.method, random ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << pattern;
    EXPECT_EQ(chunk.size, SigrokWriter::kChunkSamples * SigrokWriter::kSampleBytes);
    if (random) {
      EXPECT_EQ(chunk.compressed, chunk.size);
    }
  }
}

TEST(SigrokWriter, ASlowStreamGetsEntriesOfASecondOrTwoThatGrowWithTheDirectory) {
  struct Case {
    double rate;
    std::size_t samples;
  } firsts[] = {{20e6, SigrokWriter::kChunkSamples},
                {1e6, SigrokWriter::kChunkSamples},
                {1000, 1024},
                {1024, 1024},
                {3, 4},
                {1, 1}};
  for (const Case& c : firsts) EXPECT_EQ(SigrokWriter::FirstEntrySamples(c.rate), c.samples);
  // 1024 samples are 5120 bytes: 80 directory records of 64 bytes.
  EXPECT_EQ(SigrokWriter::NextEntrySamples(1024, 78), 1024u);
  EXPECT_EQ(SigrokWriter::NextEntrySamples(1024, 79), 2048u);
  EXPECT_EQ(SigrokWriter::NextEntrySamples(SigrokWriter::kChunkSamples, 1u << 30),
            SigrokWriter::kChunkSamples);

  ScratchFolder folder;
  CaptureWords words = MakeWords("counter", 5000);
  auto entries = WriteSigrok(folder.File("slow.sr"), words, 1000);
  ASSERT_EQ(entries.size(), 7u);
  for (std::size_t entry = 0; entry < 5; ++entry) {
    EXPECT_TRUE(entries["logic-1-" + std::to_string(entry + 1)] ==
                Samples(words, entry * 1024, std::min<std::size_t>(1024, 5000 - entry * 1024)))
        << "entry " << entry + 1;
  }
}

TEST(SigrokWriter, AnEmptyCaptureStillNamesItsLogicData) {
  ScratchFolder folder;
  auto entries = WriteSigrok(folder.File("capture.sr"), {}, 1000);
  EXPECT_EQ(entries.count("logic-1-1"), 1u);
  EXPECT_EQ(entries["logic-1-1"], "");
  EXPECT_NE(entries["metadata"].find("\nsamplerate=1000\n"), std::string::npos);
}

TEST(SigrokWriter, APipeStaysAPipeAndGetsTheWholeZip) {
  // libzip renames its own file onto the path it writes: a pipe, a device or
  // standard output must be copied to instead.
  ScratchFolder folder;
  std::string path = folder.File("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The read end opened first, without waiting, so that the writer's open
  // does not wait either and a writer that never writes to the pipe leaves
  // the reader at its end at once rather than waiting for good.
  int pipe_end = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe_end, 0);
  CaptureWords words = MakeWords("counter", 5000);
  std::string error;
  auto writer = OpenCaptureWriter(FormatNamed("sr"), path, InfoAtRate(1e6), error);
  ::fcntl(pipe_end, F_SETFL, 0);
  std::future<std::string> read = std::async(std::launch::async, [pipe_end] {
    std::string bytes;
    char buffer[65536];
    for (ssize_t got; (got = ::read(pipe_end, buffer, sizeof buffer)) != 0;) {
      if (got < 0 && errno != EINTR) break;
      if (got > 0) bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_end);
    return bytes;
  });
  ASSERT_NE(writer, nullptr) << error;
  EXPECT_TRUE(WriteInPieces(*writer, words, 1000)) << writer->Error();
  writer.reset();
  auto entries = ZipEntries(read.get());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_TRUE(entries["logic-1-1"] == Samples(words, 0, 5000));
}

}  // namespace
}  // namespace nkm::capture
