/*
 * Checks from a table of paths that the number goes in before the last extension, padded to four
 * digits but not cut.
 */
#include "numbered_path.h"

#include <gtest/gtest.h>

namespace nkm::capture {
namespace {

TEST(NumberedPath, PutsTheNumberBeforeTheExtensionOfTheFileName) {
  // Dots in folder names and a leading dot start no extension.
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

}  // namespace
}  // namespace nkm::capture
