// A folder of its own for each run, so that a test sees every file nkm left.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "nkm_process.h"

namespace nkm::tool::test {

class CaptureFolder {
 public:
  CaptureFolder() : path_(TempPath("captures")) { std::filesystem::create_directories(path_); }
  ~CaptureFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  CaptureFolder(const CaptureFolder&) = delete;
  CaptureFolder& operator=(const CaptureFolder&) = delete;

  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

}  // namespace nkm::tool::test
