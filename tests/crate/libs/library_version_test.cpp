// Each library reports the version the build gave it, and its major number is
// the one in the file name the loader found.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "nkm7api.h"
#include "nkmapi.h"

namespace {

std::string LoadedFileOf(const void* function) {
  Dl_info info{};
  if (dladdr(function, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(LibraryVersion, BothLibrariesReportTheBuildsVersionAndTheirFileNamesMajor) {
  const struct {
    const char* version;
    const void* function;
    const char* file;
  } libraries[] = {
      {NKM_Version(), reinterpret_cast<const void*>(&NKM_Version), "libnkmapi.so."},
      {NKM7_Version(), reinterpret_cast<const void*>(&NKM7_Version), "libnkm7api.so."},
  };
  const std::string expected = NKM_EXPECTED_LIBRARY_VERSION;
  const std::string major = expected.substr(0, expected.find('.'));
  for (const auto& library : libraries) {
    ASSERT_NE(library.version, nullptr);
    EXPECT_EQ(library.version, expected);
    const std::string file = LoadedFileOf(library.function);
    EXPECT_NE(file.find(std::string(library.file) + major), std::string::npos) << file;
  }
}

}  // namespace
