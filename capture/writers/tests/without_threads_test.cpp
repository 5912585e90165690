// Where no thread can be had (a limit on processes, as a crowded host or a
// container sets), an sr file and a capture split into files are still
// written whole: the work of the threads they would start is done on the
// calling one.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "capture_files.h"
#include "capture_words.h"
#include "numbered_path.h"
#include "rotating_writer.h"
#include "sanitizer_build.h"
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

constexpr uid_t kNobody = 65534;
// A forked child of a ThreadSanitizer build cannot be trusted with threads
// (it still counts its parent's); the other builds run this.
constexpr bool kForkedChildMayUseThreads = !nkm::test::kThreadSanitizer;

// In a forked child: leaves this user one process, itself, so that starting
// a thread fails. Root, whom the limit does not hold, first becomes nobody.
bool RefuseThreads(const std::string& folder) {
  if (::geteuid() == 0 &&
      (::chmod(folder.c_str(), 0777) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
    return false;
  }
  const rlimit one{1, 1};
  if (::setrlimit(RLIMIT_NPROC, &one) != 0) return false;
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

// Runs `body` in a child whose threads are refused; its exit status: 0 when
// the body succeeded, 1 when it failed, 2 when threads could not be refused.
template <class Body>
int InChildWithoutThreads(const std::string& folder, Body&& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!RefuseThreads(folder)) ::_exit(2);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(WithoutThreads, AnSrFileAndACaptureSplitIntoSrFilesHoldEveryWord) {
  if (!kForkedChildMayUseThreads)
    GTEST_SKIP() << "a forked child of this build may not start threads";
  ScratchFolder folder;
  const std::string folder_path = folder.File("");
  // Each file of the split capture has two chunks, the second a part one.
  constexpr std::size_t kPerFile = SigrokWriter::kChunkSamples + 10;
  const CaptureWords words = MakeWords("random", 2 * kPerFile + 5);
  const std::string single = folder.File("single.sr");
  const std::string split = folder.File("split.sr");

  const int status = InChildWithoutThreads(folder_path, [&] {
    std::string error;
    auto writer = OpenCaptureWriter(FormatNamed("sr"), single, InfoAtRate(20e6), error);
    if (writer == nullptr || !WriteInPieces(*writer, words, 300000)) {
      std::fprintf(stderr, "single.sr: %s\n", writer ? writer->Error().c_str() : error.c_str());
      return false;
    }
    auto rotating =
        RotatingWriter::Open(FormatNamed("sr"), split, InfoAtRate(20e6), {kPerFile, 0}, error);
    if (rotating == nullptr || !WriteInPieces(*rotating, words, 300000)) {
      std::fprintf(stderr, "split.sr: %s\n", rotating ? rotating->Error().c_str() : error.c_str());
      return false;
    }
    return true;
  });
  ASSERT_NE(status, 2) << "a limit of one process did not refuse a thread";
  ASSERT_EQ(status, 0);

  auto entries = ZipEntries(ReadWholeFile(single));
  EXPECT_TRUE(entries["logic-1-1"] + entries["logic-1-2"] + entries["logic-1-3"] ==
              Samples(words, 0, words.data.size()));
  for (uint64_t number = 1; number <= 3; ++number) {
    SCOPED_TRACE("file " + std::to_string(number));
    const std::size_t from = (number - 1) * kPerFile;
    const std::size_t count = number < 3 ? kPerFile : 5;
    auto file = ZipEntries(ReadWholeFile(NumberedPath(split, number)));
    std::string samples = file["logic-1-1"];
    if (count > SigrokWriter::kChunkSamples) samples += file["logic-1-2"];
    EXPECT_TRUE(samples == Samples(words, from, count));
  }
}

}  // namespace
}  // namespace nkm::capture
