// The words of a capture file, read as the capture recorded them, for nkm
// measure: raw (8 bytes a word, the time-mark word's counter telling where
// words were lost) and sr (the samples of each logic entry in order, the
// rate from the metadata). Other formats are refused with the reason.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace nkm::tool {

struct FileWords {
  // Called once, before any words: the file's rate in words a second, none
  // for raw, which holds none.
  std::function<void(std::optional<double> rate)> begin;
  // The next words in order; `lost` words that never came before the first.
  std::function<void(std::span<const uint32_t> data, std::span<const uint32_t> marks,
                     uint64_t lost)>
      take;
};

// Reads `path` and hands its words to `words`. Throws a ToolError (usage) for a
// file that cannot be opened or read or is in no format read here.
void ReadCaptureFile(const std::string& path, const FileWords& words);

}  // namespace nkm::tool
