/*
 * Writes sr captures and opens the result with libzip to compare its entries with samples packed
 * independently here. WriteSigrok writes the file and hands its bytes to Entries, which unpacks
 * them in memory; Samples builds the bytes a chunk should hold. The cases cover a capture that
 * spills into a second chunk, an empty one, and a pipe as the target. The pipe case depends on its
 * order of steps: the read end is opened before the writer, and the writer is destroyed before the
 * result is awaited.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <map>

#include "capture_files.h"
#include "capture_words.h"
#include "capture_writer.h"
#include "sigrok_writer.h"

namespace nkm::capture {
namespace {

using test::CaptureWords;
using test::InfoAtRate;
using test::MakeWords;
using test::ReadWholeFile;
using test::ScratchFolder;
using test::WriteInPieces;

// Every entry of a zip held in memory, by name; empty when it is no zip.
std::map<std::string, std::string> Entries(const std::string& bytes) {
  std::map<std::string, std::string> entries;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, so `bytes` must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source == nullptr ? nullptr : zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    // Opening the archive takes over the source only when it succeeds; after a failure it is still
    // ours to free.
    if (source != nullptr) zip_source_free(source);
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr || zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
      ADD_FAILURE() << "cannot read entry " << i << ": " << zip_strerror(archive);
      if (file != nullptr) zip_fclose(file);
      continue;
    }
    // stat.size is the size after unpacking, so one read of that length takes the whole entry.
    std::string content(stat.size, '\0');
    EXPECT_EQ(zip_fread(file, content.data(), stat.size), static_cast<zip_int64_t>(stat.size));
    zip_fclose(file);
    entries[stat.name] = content;
  }
  // Frees the archive and its source without trying to write anything back.
  zip_discard(archive);
  return entries;
}

std::string Samples(const CaptureWords& words, std::size_t from, std::size_t count) {
  std::string samples;
  for (std::size_t i = from; i < from + count; ++i) {
    for (int byte = 0; byte < 4; ++byte) samples += static_cast<char>(words.data[i] >> 8 * byte);
    // The shift moves the start mark from bit 30 to bit 0 and the second mark from bit 31 to bit
    // 1. Data 0x00000102 with mark 0x80000001 gives the bytes 02 01 00 00 02.
    samples += static_cast<char>(words.marks[i] >> 30);
  }
  return samples;
}

std::map<std::string, std::string> WriteSigrok(const std::string& path, const CaptureWords& words,
                                               double rate) {
  std::string error;
  auto writer = OpenCaptureWriter(Format::kSigrok, path, InfoAtRate(rate), error);
  EXPECT_NE(writer, nullptr) << error;
  if (writer == nullptr) return {};
  // For 2^20 + 3 words this makes six appends. The fifth ends at word 1000005, so the sixth runs
  // across the chunk edge at 1048576 and the writer has to split it.
  EXPECT_TRUE(WriteInPieces(*writer, words, 200001)) << writer->Error();
  return Entries(ReadWholeFile(path));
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
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, and a
  // whole chunk is 5 MiB.
  EXPECT_TRUE(entries["logic-1-1"] == Samples(words, 0, SigrokWriter::kChunkSamples));
  EXPECT_TRUE(entries["logic-1-2"] == Samples(words, SigrokWriter::kChunkSamples, 3));
}

TEST(SigrokWriter, AnEmptyCaptureStillNamesItsLogicData) {
  ScratchFolder folder;
  auto entries = WriteSigrok(folder.File("capture.sr"), {}, 1000);
  // The count comes before the lookup below, since operator[] would itself add an absent name with
  // an empty value.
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
  auto writer = OpenCaptureWriter(Format::kSigrok, path, InfoAtRate(1e6), error);
  ::fcntl(pipe_end, F_SETFL, 0);
  // The pipe is drained on another thread because a zip larger than the pipe can hold would block
  // Finish if nothing were reading. The descriptor is blocking again by now, so a read waits for
  // data instead of failing with EAGAIN.
  std::future<std::string> read = std::async(std::launch::async, [pipe_end] {
    std::string bytes;
    char buffer[65536];
    for (ssize_t got; (got = ::read(pipe_end, buffer, sizeof buffer)) != 0;) {
      // An interrupted read is tried again; any other error ends the loop with what was read so
      // far.
      if (got < 0 && errno != EINTR) break;
      if (got > 0) bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_end);
    return bytes;
  });
  ASSERT_NE(writer, nullptr) << error;
  EXPECT_TRUE(WriteInPieces(*writer, words, 1000)) << writer->Error();
  // A read reports the end only when no write end is open, so the writer has to be gone before
  // read.get() waits.
  writer.reset();
  auto entries = Entries(read.get());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_TRUE(entries["logic-1-1"] == Samples(words, 0, 5000));
}

}  // namespace
}  // namespace nkm::capture
