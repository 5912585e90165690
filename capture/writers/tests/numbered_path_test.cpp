/*
 * Checks both directions of the file numbering: NumberedPath puts a number into a path, and
 * NumberedFilesThere finds, among real files in a scratch folder, the numbers of those whose names
 * have that same form.
 */
#include "numbered_path.h"

#include <gtest/gtest.h>

#include <fstream>

#include "capture_files.h"

namespace nkm::capture {
namespace {

// Numbers are padded to four digits and grow past that. The last dot of the file name counts, not
// one in a folder's name or at the file name's start.
TEST(NumberedPath, PutsTheNumberBeforeTheExtensionOfTheFileName) {
  struct Case {
    const char* path;
    uint64_t number;
    const char* numbered;
  } cases[] = {
      {"run.sr", 1, "run-0001.sr"},
      {"run.sr", 12345, "run-12345.sr"},
      {"out/run.capture.vcd", 7, "out/run.capture-0007.vcd"},
      {"dir.d/run", 3, "dir.d/run-0003"},
      {"run", 2, "run-0002"},
      {".hidden", 4, ".hidden-0004"},
      {"dir/.hidden.csv", 5, "dir/.hidden-0005.csv"},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberedPath(c.path, c.number), c.numbered) << c.path;
}

TEST(NumberedPath, FindsTheNumberedFilesOfAnEarlierCaptureAndNoOthers) {
  test::ScratchFolder folder;
  for (const char* name : {"ring-0003.raw", "ring-0005.raw", "ring-12345.raw", "ring-0004.csv",
                           "ring-003.raw", "ring-00012.raw", "ring-0002.raw.events", "ring.raw",
                           "ringx-0001.raw", "ring-00a1.raw", "other-0001.raw"}) {
    std::ofstream(folder.File(name)) << "x";
  }
  // ring-003 has too few digits and ring-00012 a needless zero, so neither is a name NumberedPath
  // would make.
  EXPECT_EQ(NumberedFilesThere(folder.File("ring.raw")), (std::vector<uint64_t>{3, 5, 12345}));
  EXPECT_EQ(NumberedFilesThere(folder.File("ring.csv")), (std::vector<uint64_t>{4}));
  EXPECT_EQ(NumberedFilesThere(folder.File("ring.vcd")), (std::vector<uint64_t>{}));
  EXPECT_EQ(NumberedFilesThere(folder.File("none/ring.raw")), (std::vector<uint64_t>{}));
}

}  // namespace
}  // namespace nkm::capture
