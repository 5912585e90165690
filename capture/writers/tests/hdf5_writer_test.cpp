/*
 * Writes h5 captures and reads them back through the HDF5 library with ReadH5 and H5Text, so the
 * cases judge the file itself and not what the writer reports. They compare words, second marks
 * and attributes for single modules, modules in step, triggered windows and split files, then
 * check refused paths and a write that fails partway. Files are read only after Finish, once the
 * writer is done with them. The write failure needs a limit that holds for a whole process, so it
 * runs in a forked child.
 */
#include "hdf5_writer.h"

#include <gtest/gtest.h>
#include <nkm7api.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture_files.h"
#include "capture_words.h"
#include "hdf5_file.h"
#include "numbered_path.h"
#include "rotating_writer.h"

namespace nkm::capture {
namespace {

using test::CaptureWords;
using test::FormatNamed;
using test::InfoAtRate;
using test::MakeWords;
using test::ScratchFolder;

// Works out the expected second_marks dataset from the mark words: the index of each word whose
// flag is set, in rising order. For the counter pattern that gives 7, 257, 507 and so on.
std::vector<uint64_t> SecondMarksOf(const std::vector<uint32_t>& marks) {
  std::vector<uint64_t> positions;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if ((marks[i] & NKM7_MARK_SECOND_FLAG) != 0) positions.push_back(i);
  }
  return positions;
}

// Every compression gives back the words word for word, in appends that
// cross the chunks' ends, with the second marks where the marks have them.
TEST(Hdf5Writer, EveryCompressionGivesBackEveryWordAndItsSecondMarks) {
  // Three whole chunks and 1000 words more, so the file also ends in a part-filled chunk.
  const std::size_t kWords = 3 * Hdf5Writer::kChunkWords + 1000;
  // The counter's regular words compress well and the random ones hardly at all, so each
  // compression meets both kinds.
  for (const char* pattern : {"counter", "random"}) {
    const CaptureWords words = MakeWords(pattern, kWords);
    for (const char* name : {"none", "lzf", "deflate"}) {
      SCOPED_TRACE(std::string(pattern) + ", " + name);
      ScratchFolder folder;
      const std::string path = folder.File("run.h5");
      CaptureInfo info = InfoAtRate(20e6);
      info.crate_serial = "NKM-0001";
      info.slot = 5;
      info.compression = *ParseHdf5Compression(name);
      std::string error;
      auto writer = Hdf5Writer::Open(path, info, error);
      ASSERT_NE(writer, nullptr) << error;
      ASSERT_TRUE(test::WriteInPieces(*writer, words, 100003)) << writer->Error();
      const std::vector<test::H5Module> back = test::ReadH5(path, {});
      ASSERT_EQ(back.size(), 1u);
      // Compared as a bool, so that a mismatch does not print the contents of two long vectors.
      EXPECT_TRUE(back[0].data == words.data);
      EXPECT_TRUE(back[0].marks == words.marks);
      EXPECT_EQ(back[0].second_marks, SecondMarksOf(words.marks));
      // Without this, the comparison above would also pass if neither side had any second marks.
      EXPECT_FALSE(back[0].second_marks.empty());
      EXPECT_EQ(test::H5Text(path, "crate_serial"), "NKM-0001");
      EXPECT_EQ(test::H5Text(path, "compression"), name);
      EXPECT_EQ(test::H5Text(path, "nkm7_version"), NKM7_Version());
      EXPECT_FALSE(test::H5Text(path, "capture_version").empty());
    }
  }
}

TEST(Hdf5Writer, ModulesInStepAreAGroupEachWithTheirSecondMarks) {
  // The slots are not consecutive, so a group named by the module's position instead of its slot
  // would not be found: ReadH5 looks for /s3, /s4 and /s16.
  const std::vector<int> slots = {3, 4, 16};
  std::vector<CaptureWords> each;
  std::vector<uint32_t> data, marks;
  const std::size_t kWords = 5000;
  for (std::size_t m = 0; m < slots.size(); ++m) {
    each.push_back(test::ModuleWords(m, kWords));
    // The modules lie end to end, so module m starts at m * kWords and the stride given to Frames
    // below is kWords itself.
    data.insert(data.end(), each[m].data.begin(), each[m].data.end());
    marks.insert(marks.end(), each[m].marks.begin(), each[m].marks.end());
  }
  ScratchFolder folder;
  const std::string path = folder.File("crate.h5");
  CaptureInfo info = InfoAtRate(1e6);
  info.slots = slots;
  std::string error;
  auto writer = Hdf5Writer::Open(path, info, error);
  ASSERT_NE(writer, nullptr) << error;
  ASSERT_TRUE(writer->Append(Frames(data.data(), marks.data(), kWords, slots.size(), kWords)));
  ASSERT_TRUE(writer->Finish()) << writer->Error();
  const std::vector<test::H5Module> back = test::ReadH5(path, slots);
  ASSERT_EQ(back.size(), slots.size());
  for (std::size_t m = 0; m < slots.size(); ++m) {
    EXPECT_TRUE(back[m].data == each[m].data) << "slot " << slots[m];
    EXPECT_TRUE(back[m].marks == each[m].marks) << "slot " << slots[m];
    EXPECT_EQ(back[m].second_marks, SecondMarksOf(each[m].marks)) << "slot " << slots[m];
  }
}

TEST(Hdf5Writer, ATriggeredWindowNamesItsTriggerWord) {
  ScratchFolder folder;
  const std::string path = folder.File("event.h5");
  CaptureInfo info = InfoAtRate(1e6);
  // The last two numbers fit the 1000 words appended below: 100, the trigger word and 899.
  info.trigger = TriggerNote{"in3=r", 100, 16391, 100, 899, false, false};
  std::string error;
  auto writer = Hdf5Writer::Open(path, info, error);
  ASSERT_NE(writer, nullptr) << error;
  const CaptureWords words = MakeWords("counter", 1000);
  ASSERT_TRUE(test::WriteInPieces(*writer, words, 300)) << writer->Error();
  EXPECT_EQ(test::H5Text(path, "trigger_condition"), "in3=r");
  // The expected text comes from TriggerNoteText, so this ties the attribute to that function and
  // not to a fixed wording.
  EXPECT_EQ(test::H5Text(path, "trigger"), TriggerNoteText(*info.trigger));
}

TEST(Hdf5Writer, SplitFilesAreEachAWholeFileOfTheirWords) {
  ScratchFolder folder;
  const std::string path = folder.File("run.h5");
  const CaptureWords words = MakeWords("counter", 2500);
  std::string error;
  // With a limit of 1000 words a file, 2500 words make files of 1000, 1000 and 500.
  auto writer = RotatingWriter::Open(FormatNamed("h5"), path, InfoAtRate(1e6), {1000, 0}, error);
  ASSERT_NE(writer, nullptr) << error;
  // Appends of 700 words do not line up with the files: the second one holds words 700 to 1399 and
  // has to be split at word 1000.
  ASSERT_TRUE(test::WriteInPieces(*writer, words, 700)) << writer->Error();
  ASSERT_EQ(writer->FilesWritten(), 3u);
  for (uint64_t number = 1; number <= 3; ++number) {
    const std::vector<test::H5Module> back = test::ReadH5(NumberedPath(path, number), {});
    ASSERT_EQ(back.size(), 1u) << number;
    const auto from = words.data.begin() + static_cast<long>((number - 1) * 1000);
    // File 2 is compared with words 1000 to 1999, and the last file with whatever remains from
    // word 2000.
    const auto to = number < 3 ? from + 1000 : words.data.end();
    EXPECT_TRUE(back[0].data == std::vector<uint32_t>(from, to)) << number;
  }
}

TEST(Hdf5Writer, StandardOutputADeviceAndAMissingFolderAreRefused) {
  // One string serves all the refusals, so each Open must replace the reason left by the one
  // before.
  std::string error;
  EXPECT_EQ(Hdf5Writer::Open("-", InfoAtRate(1e6), error), nullptr);
  EXPECT_EQ(error, "an h5 capture file cannot go to standard output: name a file");
  EXPECT_EQ(Hdf5Writer::Open("/dev/null", InfoAtRate(1e6), error), nullptr);
  EXPECT_EQ(error, "the h5 capture file '/dev/null' is not a plain file: HDF5 needs one");
  EXPECT_EQ(Hdf5Writer::Open("/nonexistent-folder/run.h5", InfoAtRate(1e6), error), nullptr);
  EXPECT_EQ(error,
            "cannot create capture file '/nonexistent-folder/run.h5': No such file or directory");
}

// A file that can grow no further (a file size limit, as a full disk) fails
// the append that meets it, never reports it written, and what was flushed
// before still opens. In a child, whose limit is its own.
TEST(Hdf5Writer, AWriteErrorIsAnErrorAndTheFileSoFarOpens) {
  ScratchFolder folder;
  const std::string path = folder.File("full.h5");
  const std::string message = folder.File("message");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code: 1 is the wanted result, 2 means the file did not open, and 0
  // and 3 are explained at the check below. It leaves through _exit, which runs no destructors, so
  // the scratch folder stays for the parent to read.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is set, to 4 MiB; the hard one stays unlimited so that the soft one can
    // be raised again later. With SIGXFSZ ignored, a write past the limit fails with EFBIG instead
    // of killing the child.
    const rlimit limit{4 << 20, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string error;
    auto writer = Hdf5Writer::Open(path, InfoAtRate(1e6), error);
    if (writer == nullptr) ::_exit(2);
    // At 8 bytes for a word and its mark an append is 512 KiB before compression, so the 100
    // appends would come to 50 MiB, far over the limit.
    const CaptureWords words = MakeWords("counter", 1 << 16);
    for (int i = 0; i < 100; ++i) {
      if (!writer->Append(words.data, words.marks)) {
        // A full disk still lets a file grow by a hole, which the writer
        // makes to keep the file's end where HDF5 put it: so may this one.
        const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &none);
        // The limit is gone by now, yet Finish must still return false, because words of the
        // failed append may be lost.
        const bool finished = writer->Finish();
        // The parent cannot see the child's memory, so the message reaches it through a file.
        FILE* out = std::fopen(message.c_str(), "w");
        std::fputs(writer->Error().c_str(), out);
        std::fclose(out);
        ::_exit(finished ? 3 : 1);
      }
      ::usleep(150000);  // a flush at each append
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: no error; 3: Finish said it was written";
  // rfind with position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(test::ReadWholeFile(message).rfind("cannot write capture file '" + path + "': ", 0), 0u)
      << test::ReadWholeFile(message);
  // Opened as an ordinary reader, without as_swmr_reader, so even a failed Finish has to leave a
  // file that opens this way.
  const std::vector<test::H5Module> back = test::ReadH5(path, {});
  ASSERT_EQ(back.size(), 1u) << "the file so far opens";
  EXPECT_GE(back[0].data.size(), 1u << 16);
  for (std::size_t i = 0; i < back[0].data.size(); ++i) {
    // Every append wrote the same 65536 counter words, so word 65536 is 0 again. However many
    // words survived, they must be an unbroken run from the start.
    ASSERT_EQ(back[0].data[i], i % (1 << 16)) << "word " << i;
  }
}

}  // namespace
}  // namespace nkm::capture
