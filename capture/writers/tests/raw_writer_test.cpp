/*
 * Writes counter or random words through the raw writer in appends of a set size and reads the
 * file back as bytes. The layout it expects is bare: eight bytes a pair, the data word and then
 * its mark word, both little-endian, with no header or trailer. Each RawCase is one run of the
 * parameterised test.
 */
#include <gtest/gtest.h>

#include "capture_files.h"
#include "capture_words.h"
#include "capture_writer.h"
#include "output_file.h"

namespace nkm::capture {
namespace {

using test::CaptureWords;
using test::FormatNamed;
using test::InfoAtRate;
using test::MakeWords;
using test::ReadWholeFile;
using test::ScratchFolder;
using test::WriteInPieces;

uint32_t LittleEndianAt(const std::string& bytes, std::size_t offset) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
  // The top byte is widened before its shift, since 0x80 << 24 does not fit an int.
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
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
  auto writer = OpenCaptureWriter(FormatNamed("raw"), path, InfoAtRate(1e6), error);
  ASSERT_NE(writer, nullptr) << error;
  ASSERT_TRUE(WriteInPieces(*writer, words, GetParam().piece)) << writer->Error();

  std::string bytes = ReadWholeFile(path);
  // The size is checked first so that the reads below stay inside the bytes; a capture of no words
  // must leave an empty file.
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

}  // namespace
}  // namespace nkm::capture
