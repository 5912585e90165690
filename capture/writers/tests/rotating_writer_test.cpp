/*
 * Drives RotatingWriter, which cuts one stream of words into numbered files of a set length and
 * can keep just the newest few. Words go in by appends that may straddle a cut, and the tests then
 * compare the files on disk with FilesWritten, FirstKept and LastKept. The braces given to Open
 * hold the words a file and the number of files to keep, where 0 keeps them all. The failure test
 * depends on the next file being made by the append that needs it, not when the last one fills.
 */
#include "rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "capture_files.h"
#include "capture_words.h"
#include "numbered_path.h"
#include "sigrok_writer.h"
#include "zip_entries.h"

namespace nkm::capture {
namespace {

using test::CaptureWords;
using test::FormatNamed;
using test::InfoAtRate;
using test::MakeWords;
using test::ReadWholeFile;
using test::ScratchFolder;
using test::WriteInPieces;

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The data words of a raw file.
std::vector<uint32_t> RawData(const std::string& path) {
  const std::string bytes = ReadWholeFile(path);
  std::vector<uint32_t> data;
  // Takes the first four bytes of each pair, low byte first, and steps over the mark word. An
  // incomplete pair at the end is not returned.
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    uint32_t word = 0;
    for (int byte = 3; byte >= 0; --byte) {
      word = word << 8 | static_cast<uint8_t>(bytes[at + static_cast<std::size_t>(byte)]);
    }
    data.push_back(word);
  }
  return data;
}

TEST(RotatingWriter, TheFilesJoinedHoldEveryWordOnceAndTheRingKeepsTheNewest) {
  struct Case {
    uint64_t words;
    uint64_t split;
    uint64_t keep;
    std::size_t piece;  // words an append
    uint64_t files;     // made in all
  } cases[] = {
      {10500, 1000, 0, 333, 11},   // a part file at the end
      {10000, 1000, 0, 1000, 10},  // appends on the boundaries: no empty file after
      {10500, 1000, 3, 4096, 11},  // appends wider than a file
      {7, 1, 2, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.words) + " words, split " + std::to_string(c.split) + ", keep " +
                 std::to_string(c.keep));
    ScratchFolder folder;
    const std::string path = folder.File("run.raw");
    CaptureWords words = MakeWords("counter", c.words);
    std::string error;
    auto writer =
        RotatingWriter::Open(FormatNamed("raw"), path, InfoAtRate(1e6), {c.split, c.keep}, error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(WriteInPieces(*writer, words, c.piece)) << writer->Error();
    EXPECT_EQ(writer->FilesWritten(), c.files);
    EXPECT_FALSE(Exists(NumberedPath(path, c.files + 1)));
    // With 11 files and a ring of 3 the first kept is 11 - 3 + 1 = 9, so numbers 1 to 8 must be
    // gone.
    const uint64_t first_kept = c.keep == 0 ? 1 : c.files - c.keep + 1;
    EXPECT_EQ(writer->FirstKept(), NumberedPath(path, first_kept));
    EXPECT_EQ(writer->LastKept(), NumberedPath(path, c.files));
    for (uint64_t number = 1; number <= c.files; ++number) {
      const std::string file = NumberedPath(path, number);
      if (number < first_kept) {
        EXPECT_FALSE(Exists(file)) << file << " is past the ring";
        continue;
      }
      const std::vector<uint32_t> data = RawData(file);
      // File 11 of 10500 words starts at word 10000 and holds the 500 that remain. Counter words
      // equal their place in the whole capture, so the comparison below shows a word lost,
      // repeated or out of order across the files.
      const uint64_t first = (number - 1) * c.split;
      ASSERT_EQ(data.size(), std::min(c.split, c.words - first)) << file;
      for (std::size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(data[i], first + i) << file << " word " << i;
      }
    }
  }
}

TEST(RotatingWriter, EachFileIsWholeInItsFormat) {
  CaptureWords words = MakeWords("counter", 2500);
  for (Format format : {FormatNamed("csv"), FormatNamed("vcd"), FormatNamed("sr")}) {
    SCOPED_TRACE(std::string(format.name));
    ScratchFolder folder;
    const std::string path = folder.File("run." + std::string(format.name));
    std::string error;
    auto writer = RotatingWriter::Open(format, path, InfoAtRate(1e6), {1000, 0}, error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(WriteInPieces(*writer, words, 700)) << writer->Error();
    ASSERT_EQ(writer->FilesWritten(), 3u);
    for (uint64_t number = 1; number <= 3; ++number) {
      const std::string bytes = ReadWholeFile(NumberedPath(path, number));
      const std::size_t count = number < 3 ? 1000 : 500;
      if (format == FormatNamed("sr")) {
        auto entries = test::ZipEntries(bytes);
        EXPECT_EQ(entries.count("metadata"), 1u);
        EXPECT_EQ(entries["logic-1-1"].size(), count * SigrokWriter::kSampleBytes);
        // The first sample of each file is the word that follows the last file's.
        ASSERT_GE(entries["logic-1-1"].size(), 4u);
        const auto* first = reinterpret_cast<const uint8_t*>(entries["logic-1-1"].data());
        // The low 16 bits of the sample are enough, as the files' first words are 0, 1000 and
        // 2000.
        EXPECT_EQ(first[0] | first[1] << 8, (number - 1) * 1000);
      } else if (format == FormatNamed("csv")) {
        EXPECT_EQ(bytes.rfind("index,", 0), 0u) << bytes.substr(0, 80);
        // One newline a word and one for the header line: 1001, 1001 and 501.
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), static_cast<long>(count) + 1);
      } else {
        EXPECT_EQ(bytes.rfind("$date", 0), 0u) << bytes.substr(0, 80);
        EXPECT_NE(bytes.find("$enddefinitions"), std::string::npos);
      }
    }
  }
}

// A file the ring cannot remove, or the next file that cannot be made (a
// folder in its place, which even root cannot unlink or open for writing),
// ends the capture with the files named as they are: none past the last made.
TEST(RotatingWriter, AFileThatCouldNotBeMadeOrRemovedIsNeverNamedAsKept) {
  struct Case {
    const char* what;
    uint64_t keep;
    uint64_t folder_in_place_of;  // the file made a folder before the second file is due
    const char* error_start;
    // When the ring keeps one file, the oldest is removed before the next is made. A removal that
    // fails therefore leaves file 1 kept, while a next file that cannot be made after the removal
    // leaves none.
    uint64_t first_kept, last_kept;  // 0: none
  } cases[] = {
      {"the oldest, to be removed", 1, 1, "cannot remove the oldest capture file '", 1, 1},
      {"the next, to be made", 0, 2, "cannot create capture file '", 1, 1},
      {"the next, the oldest removed for it", 1, 2, "cannot create capture file '", 0, 0},
  };
  // Gives the name FirstKept and LastKept should return, which is an empty string when no file is
  // left.
  const auto kept = [](const std::string& path, uint64_t number) {
    return number == 0 ? std::string() : NumberedPath(path, number);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const std::string path = folder.File("ring.raw");
    CaptureWords words = MakeWords("counter", 20);
    std::string error;
    auto writer =
        RotatingWriter::Open(FormatNamed("raw"), path, InfoAtRate(1e6), {10, c.keep}, error);
    ASSERT_NE(writer, nullptr) << error;
    // Ten words fill file 1 exactly and must not yet make file 2, so that the folder can be put in
    // place between the two appends.
    ASSERT_TRUE(writer->Append(std::span(words.data).first(10), std::span(words.marks).first(10)));
    // In the first case this is file 1 itself, which is deleted so that the folder can take its
    // name. In the others file 2 does not exist yet, and the unlink fails with no effect.
    const std::string blocked = NumberedPath(path, c.folder_in_place_of);
    ::unlink(blocked.c_str());
    ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    EXPECT_FALSE(writer->Append(std::span(words.data).last(10), std::span(words.marks).last(10)));
    EXPECT_EQ(writer->Error().rfind(c.error_start, 0), 0u) << writer->Error();
    EXPECT_EQ(writer->FilesWritten(), 1u);
    EXPECT_EQ(writer->FirstKept(), kept(path, c.first_kept));
    EXPECT_EQ(writer->LastKept(), kept(path, c.last_kept));
    // When the oldest cannot be removed, the next file must not be left behind.
    if (c.folder_in_place_of == 1) {
      EXPECT_FALSE(Exists(NumberedPath(path, 2)));
    }
    ::rmdir(blocked.c_str());
  }
}

TEST(RotatingWriter, StandardOutputAndNoWordsAFileAreRefused) {
  std::string error;
  // Both refusals come from Open itself, as a null writer with the reason in the error string,
  // before a word is appended.
  EXPECT_EQ(RotatingWriter::Open(FormatNamed("raw"), "-", InfoAtRate(1e6), {10, 0}, error),
            nullptr);
  EXPECT_EQ(error, "a capture split into files needs a file name, not standard output");
  ScratchFolder folder;
  EXPECT_EQ(RotatingWriter::Open(FormatNamed("raw"), folder.File("a.raw"), InfoAtRate(1e6), {0, 0},
                                 error),
            nullptr);
  EXPECT_EQ(error, "a capture split into files needs at least one word a file");
}

}  // namespace
}  // namespace nkm::capture
