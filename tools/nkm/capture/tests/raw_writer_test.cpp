/*
 * Writes words through the raw capture writer and checks the file's bytes: each pair takes 8
 * bytes, the data word first and then the mark word, both little-endian. The failing cases use a
 * missing folder, the always-full device /dev/full and spans of unequal length, and compare the
 * error text exactly, so rewording a message breaks them. The last test writes no file and checks
 * format names in both directions.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "capture_files.h"
#include "capture_words.h"
#include "capture_writer.h"
#include "output_file.h"

namespace nkm::capture {
namespace {

using test::CaptureWords;
using test::InfoAtRate;
using test::MakeWords;
using test::ReadWholeFile;
using test::ScratchFolder;

// Bytes go through unsigned char, since a plain char may be signed and 0xFF would then widen to
// -1. The top byte is cast before its shift because, as an int, 0x80 or more would run into the
// sign bit.
uint32_t LittleEndianAt(const std::string& bytes, std::size_t offset) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Writes the words in appends of `piece` words (the last one shorter).
bool WriteInPieces(CaptureWriter& writer, const CaptureWords& words, std::size_t piece) {
  // 5000 words in pieces of 7 make 714 full appends and one of 2 words. No words make no append,
  // so Finish alone has to succeed and leave an empty file.
  for (std::size_t at = 0; at < words.data.size(); at += piece) {
    std::size_t count = std::min(piece, words.data.size() - at);
    if (!writer.Append(std::span(words.data).subspan(at, count),
                       std::span(words.marks).subspan(at, count))) {
      return false;
    }
  }
  return writer.Finish();
}

struct RawCase {
  const char* pattern;
  std::size_t count;
  std::size_t piece;
};

class RawRoundTrip : public testing::TestWithParam<RawCase> {};

TEST_P(RawRoundTrip, GivesBackEveryPairInOrder) {
  ScratchFolder folder;
  std::string path = folder.File("capture.raw");
  CaptureWords words = MakeWords(GetParam().pattern, GetParam().count);
  std::string error;
  auto writer = OpenCaptureWriter(Format::kRaw, path, InfoAtRate(1e6), error);
  ASSERT_NE(writer, nullptr) << error;
  ASSERT_TRUE(WriteInPieces(*writer, words, GetParam().piece)) << writer->Error();

  std::string bytes = ReadWholeFile(path);
  // Checked before the loop, as LittleEndianAt checks no bounds and would read past a short file.
  ASSERT_EQ(bytes.size(), words.data.size() * 8);
  for (std::size_t i = 0; i < words.data.size(); ++i) {
    ASSERT_EQ(LittleEndianAt(bytes, i * 8), words.data[i]) << "word " << i;
    ASSERT_EQ(LittleEndianAt(bytes, i * 8 + 4), words.marks[i]) << "word " << i;
  }
}

// Pieces of 200001 words (one 10 ms packet at the top rate) run over the
// buffer's edge; the largest case does not fit the buffer whole.
INSTANTIATE_TEST_SUITE_P(Patterns, RawRoundTrip,
                         testing::Values(RawCase{"counter", 0, 1}, RawCase{"counter", 1, 1},
                                         RawCase{"counter", 5000, 7}, RawCase{"random", 5000, 4096},
                                         RawCase{"random", 600003, 200001}));

TEST(CaptureWriterErrors, AFileInAMissingFolderIsRefusedInOneLine) {
  ScratchFolder folder;
  std::string path = folder.File("no-such-folder/capture.raw");
  for (Format format : {Format::kRaw}) {
    std::string error;
    EXPECT_EQ(OpenCaptureWriter(format, path, InfoAtRate(1e6), error), nullptr);
    EXPECT_EQ(error, "cannot create capture file '" + path + "': No such file or directory");
  }
}

TEST(CaptureWriterErrors, AFullDiskFailsTheAppendOrTheFinishWithItsReason) {
  CaptureWords words = MakeWords("counter", 1000);
  std::string error;
  auto writer = OpenCaptureWriter(Format::kRaw, "/dev/full", InfoAtRate(1e6), error);
  ASSERT_NE(writer, nullptr) << error;
  bool appended = writer->Append(words.data, words.marks);
  // Finish is called even after a failed append. Which call meets the full disk depends on when
  // buffered bytes are written, so the test only asks that they do not both succeed.
  bool finished = writer->Finish();
  EXPECT_FALSE(appended && finished);
  EXPECT_EQ(writer->Error(), "cannot write capture file '/dev/full': No space left on device");
}

TEST(CaptureWriterErrors, ADiskThatFillsDuringTheCaptureFailsTheAppend) {
  // More than the buffer holds, so the append itself reaches the disk.
  CaptureWords words = MakeWords("counter", OutputFile::kBufferSize / 8 + 1);
  std::string error;
  auto writer = OpenCaptureWriter(Format::kRaw, "/dev/full", InfoAtRate(1e6), error);
  ASSERT_NE(writer, nullptr) << error;
  EXPECT_FALSE(writer->Append(words.data, words.marks));
  // After a failed write the writer stays failed: a second append and Finish return false too, and
  // Error still gives the disk's reason.
  EXPECT_FALSE(writer->Append(words.data, words.marks));
  EXPECT_FALSE(writer->Finish());
  EXPECT_EQ(writer->Error(), "cannot write capture file '/dev/full': No space left on device");
}

TEST(CaptureWriterErrors, SpansOfDifferentLengthsAreRefused) {
  ScratchFolder folder;
  std::string error;
  auto writer = OpenCaptureWriter(Format::kRaw, folder.File("capture.raw"), InfoAtRate(1e6), error);
  ASSERT_NE(writer, nullptr) << error;
  std::vector<uint32_t> data(3), marks(2);
  EXPECT_FALSE(writer->Append(data, marks));
  EXPECT_EQ(writer->Error(), "capture append with 3 data words and 2 mark words");
}

TEST(CaptureFormats, NamesParseBackAndUnknownNamesDoNot) {
  for (Format format : {Format::kRaw, Format::kCsv, Format::kVcd, Format::kSigrok}) {
    EXPECT_EQ(ParseFormat(FormatName(format)), format);
  }
  EXPECT_EQ(FormatName(Format::kSigrok), "sr");
  // Names match whole and in lower case, so an upper-case form or a trailing space gives no
  // format.
  for (std::string_view name : {"", "RAW", "bin", "sr "})
    EXPECT_EQ(ParseFormat(name), std::nullopt);
}

}  // namespace
}  // namespace nkm::capture
