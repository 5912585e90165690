/*
 * Checks the text of csv captures by writing known words through the writer and reading the whole
 * file back. WriteCsv does the round trip in appends of a chosen size; the cases then compare
 * exact rows, the empty capture, and a long random one parsed line by line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "capture_files.h"
#include "capture_words.h"
#include "capture_writer.h"

namespace nkm::capture {
namespace {

using test::CaptureWords;
using test::FormatNamed;
using test::InfoAtRate;
using test::MakeWords;
using test::ReadWholeFile;
using test::ScratchFolder;
using test::WriteInPieces;

std::string WriteCsv(const CaptureWords& words, std::size_t piece) {
  ScratchFolder folder;
  std::string path = folder.File("capture.csv");
  std::string error;
  auto writer = OpenCaptureWriter(FormatNamed("csv"), path, InfoAtRate(1e6), error);
  EXPECT_NE(writer, nullptr) << error;
  if (writer == nullptr) return "";
  EXPECT_TRUE(WriteInPieces(*writer, words, piece)) << writer->Error();
  // WriteInPieces has finished the file by now, and it must be read before `folder` goes out of
  // scope and removes it.
  return ReadWholeFile(path);
}

TEST(CsvWriter, SplitsTheMarkWordIntoItsCounterAndItsTwoFlags) {
  CaptureWords words;
  words.data = {0x00000000, 0xDEADBEEF, 0x00000001, 0xFFFFFFFF};
  // In 0x0F2ABCDE the low 20 bits, 0xABCDE, are the counter 703710, and bits 30 and 31 are clear,
  // so both flags are 0. The bits between show in the mark column only.
  words.marks = {0x40000000, 0x0F2ABCDE, 0x800FFFFF, 0xFFFFFFFF};
  EXPECT_EQ(WriteCsv(words, 3),
            "index,data,mark,counter,start_mark,second_mark\n"
            "0,0x00000000,0x40000000,0,1,0\n"
            "1,0xDEADBEEF,0x0F2ABCDE,703710,0,0\n"
            "2,0x00000001,0x800FFFFF,1048575,0,1\n"
            "3,0xFFFFFFFF,0xFFFFFFFF,1048575,1,1\n");
}

TEST(CsvWriter, AnEmptyCaptureIsTheHeaderAlone) {
  EXPECT_EQ(WriteCsv({}, 1), "index,data,mark,counter,start_mark,second_mark\n");
}

TEST(CsvWriter, ReadsBackAsEveryWordInOrderWithIndicesRunningOnAcrossAppends) {
  // Past the writer's buffer, in appends that end mid-buffer.
  CaptureWords words = MakeWords("random", 40000);
  // 40000 words in pieces of 4093 make nine full appends and a last one of 3163.
  std::istringstream text(WriteCsv(words, 4093));
  std::string line;
  std::getline(text, line);
  std::size_t count = 0;
  while (std::getline(text, line)) {
    unsigned long long index = 0;
    unsigned data = 0, mark = 0, counter = 0, start = 0, second = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%llu,0x%8x,0x%8x,%u,%u,%u", &index, &data, &mark, &counter,
                          &start, &second),
              6)
        << line;
    // Stops at a surplus row before it indexes past the words; the count after the loop catches
    // missing rows.
    ASSERT_LT(count, words.data.size());
    ASSERT_EQ(index, count);
    ASSERT_EQ(data, words.data[count]) << line;
    ASSERT_EQ(mark, words.marks[count]) << line;
    ASSERT_EQ(counter, mark & 0xFFFFFu) << line;
    ASSERT_EQ(start, mark >> 30 & 1) << line;
    ASSERT_EQ(second, mark >> 31) << line;
    ++count;
  }
  EXPECT_EQ(count, words.data.size());
}

}  // namespace
}  // namespace nkm::capture
