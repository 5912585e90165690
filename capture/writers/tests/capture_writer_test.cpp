/*
 * Holds the formats of AllFormats() to one error behaviour through the interface that
 * OpenCaptureWriter returns, and checks how names and paths map to formats. The error cases mostly
 * loop over the whole table, so a new row is tested as soon as it is added and must give the same
 * messages word for word, while formats that behave differently are picked out by name. A full
 * disk is played by /dev/full, which opens like a file but fails each write with ENOSPC.
 */
#include <gtest/gtest.h>

#include <limits>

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
using test::ScratchFolder;

TEST(CaptureWriterErrors, AFileInAMissingFolderIsRefusedInOneLine) {
  ScratchFolder folder;
  // The scratch folder exists but the folder below it does not, so creating the file fails with
  // ENOENT, whose text ends the expected message.
  std::string path = folder.File("no-such-folder/capture");
  for (const Format& format : AllFormats()) {
    std::string error;
    EXPECT_EQ(OpenCaptureWriter(format, path, InfoAtRate(1e6), error), nullptr);
    EXPECT_EQ(error, "cannot create capture file '" + path + "': No such file or directory")
        << format.name;
  }
}

TEST(CaptureWriterErrors, AFullDiskFailsTheAppendOrTheFinishWithItsReason) {
  CaptureWords words = MakeWords("counter", 1000);
  for (const Format& format : AllFormats()) {
    std::string error;
    auto writer = OpenCaptureWriter(format, "/dev/full", InfoAtRate(1e6), error);
    // h5 takes plain files only; its full disk is Hdf5Writer's own case.
    if (format == FormatNamed("h5")) {
      EXPECT_EQ(writer, nullptr);
      EXPECT_EQ(error, "the h5 capture file '/dev/full' is not a plain file: HDF5 needs one");
      continue;
    }
    ASSERT_NE(writer, nullptr) << error;
    bool appended = writer->Append(words.data, words.marks);
    bool finished = writer->Finish();
    // So few words may stay in a buffer until Finish, so either call may be the one that fails;
    // only success from both is wrong.
    EXPECT_FALSE(appended && finished) << format.name;
    EXPECT_EQ(writer->Error(), "cannot write capture file '/dev/full': No space left on device")
        << format.name;
  }
}

TEST(CaptureWriterErrors, ADiskThatFillsDuringTheCaptureFailsTheAppend) {
  // More than the buffer holds, so the append itself reaches the disk. Not sr:
  // it writes an entry once 2^20 words are in, from a worker thread, so its
  // full disk shows in a later Append or in Finish, which the case above holds.
  CaptureWords words = MakeWords("counter", OutputFile::kBufferSize / 8 + 1);
  for (const Format& format : AllFormats()) {
    if (format == FormatNamed("sr") || format == FormatNamed("h5")) continue;
    std::string error;
    auto writer = OpenCaptureWriter(format, "/dev/full", InfoAtRate(1e6), error);
    ASSERT_NE(writer, nullptr) << error;
    EXPECT_FALSE(writer->Append(words.data, words.marks)) << format.name;
    // An error sticks: later appends and Finish fail too, and Error() still gives the first
    // reason.
    EXPECT_FALSE(writer->Append(words.data, words.marks)) << format.name;
    EXPECT_FALSE(writer->Finish()) << format.name;
    EXPECT_EQ(writer->Error(), "cannot write capture file '/dev/full': No space left on device")
        << format.name;
  }
}

TEST(CaptureWriterErrors, SpansOfDifferentLengthsAndAppendsAfterTheEndAreRefused) {
  ScratchFolder folder;
  for (const Format& format : AllFormats()) {
    std::string error;
    auto writer = OpenCaptureWriter(format, folder.File("capture"), InfoAtRate(1e6), error);
    ASSERT_NE(writer, nullptr) << error;
    // The message counts the data words only, so it reads 3 whatever the length of the marks.
    std::vector<uint32_t> data(3), marks(2);
    EXPECT_FALSE(writer->Append(data, marks));
    EXPECT_EQ(writer->Error(),
              "capture append with 3 data words and a different number of mark words")
        << format.name;

    // Another file: HDF5 will not truncate a file that is still open.
    auto finished = OpenCaptureWriter(format, folder.File("finished"), InfoAtRate(1e6), error);
    ASSERT_NE(finished, nullptr) << error;
    // Finishing without a single append must succeed, as an empty capture is valid in every
    // format.
    ASSERT_TRUE(finished->Finish()) << finished->Error();
    // The same vector serves as data and marks, so the lengths agree and only the finished state
    // can cause the refusal.
    EXPECT_FALSE(finished->Append(data, data));
    EXPECT_EQ(finished->Error(), "capture file appended to after it was finished") << format.name;
  }
}

TEST(CaptureWriterErrors, TheWaveformFormatsRefuseARateTheyCannotTime) {
  ScratchFolder folder;
  for (Format format : {FormatNamed("vcd"), FormatNamed("sr")}) {
    // NaN compares false with every number, so a test like rate <= 0 would let it through.
    for (double rate : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
      std::string error;
      EXPECT_EQ(OpenCaptureWriter(format, folder.File("capture"), InfoAtRate(rate), error),
                nullptr);
      EXPECT_NE(error.find("stream rate"), std::string::npos) << error;
    }
  }
}

TEST(CaptureFormats, NamesParseBackAndUnknownNamesDoNot) {
  for (const Format& format : AllFormats()) {
    ASSERT_TRUE(ParseFormat(format.name)) << format.name;
    EXPECT_EQ(ParseFormat(format.name)->name, format.name);
  }
  // Names match exactly, without folding case or trimming spaces, and an unknown name is not taken
  // as raw here, unlike an unknown extension below.
  for (std::string_view name : {"", "RAW", "bin", "sr "})
    EXPECT_EQ(ParseFormat(name), std::nullopt);
}

TEST(CaptureFormats, AFileNamesItsFormatByItsExtensionElseItIsRaw) {
  const struct {
    const char* path;
    const char* format;
  } cases[] = {
      {"run.vcd", "vcd"},    {"dir/run.SR", "sr"}, {"a.b.csv", "csv"}, {"run", "raw"},
      {"dir.sr/run", "raw"}, {"run.bin", "raw"},   {"-", "raw"},       {"", "raw"},
      {"/dev/null", "raw"},  {"run.", "raw"},      {".vcd", "vcd"},
  };
  // The extension is matched in any case (run.SR), only the last one counts (a.b.csv), and a dot
  // in a folder's name does not (dir.sr/run). A bare .vcd counts as an extension, though
  // std::filesystem::path::extension() would give an empty one for it.
  for (const auto& c : cases) EXPECT_EQ(FormatOfPath(c.path).name, c.format) << c.path;
}

}  // namespace
}  // namespace nkm::capture
