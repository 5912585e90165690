// Writes a known pattern through one writer, or the GTKWave save file for a
// VCD file, for the checks that read the file with another program:
//   nkm_capture_sample FORMAT PATTERN WORDS RATE PATH [TRIGGER_INDEX]
//   nkm_capture_sample gtkw VCD_PATH [SLOTS]
//   nkm_capture_sample modules SLOTS FORMAT WORDS RATE PATH
// With TRIGGER_INDEX the file says, as a triggered capture's does, that the
// word there is its trigger word. SLOTS (3,4,16) are modules recorded in
// step, each writing its ModuleWords (capture_words.h).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_words.h"
#include "capture_writer.h"
#include "gtkw_save_file.h"

namespace {

std::vector<int> SlotsOf(const std::string& list) {
  std::vector<int> slots;
  for (std::size_t at = 0; at < list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    slots.push_back(std::atoi(list.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return slots;
}

// "h5-lzf" is h5 with that compression, for the readers of each.
std::optional<nkm::capture::Format> FormatAndCompression(std::string name,
                                                         nkm::capture::CaptureInfo& info) {
  if (name.rfind("h5-", 0) == 0) {
    const auto compression = nkm::capture::ParseHdf5Compression(name.substr(3));
    if (!compression) return std::nullopt;
    info.compression = *compression;
    name = "h5";
  }
  return nkm::capture::ParseFormat(name);
}

int WriteModules(const std::vector<int>& slots, const char* format_name, uint64_t count,
                 double rate, const std::string& path) {
  using namespace nkm::capture;
  CaptureInfo info = test::InfoAtRate(rate);
  std::optional<Format> format = FormatAndCompression(format_name, info);
  if (!format) {
    std::fprintf(stderr, "unknown format %s\n", format_name);
    return 2;
  }
  const test::WordsInStep words(slots.size(), count);
  info.slots = slots;
  std::string error;
  auto writer = OpenCaptureWriter(*format, path, info, error);
  if (writer == nullptr || !writer->Append(words.frames()) || !writer->Finish()) {
    std::fprintf(stderr, "%s\n", writer == nullptr ? error.c_str() : writer->Error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nkm::capture;
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "gtkw") {
    std::string error;
    if (WriteGtkwSaveFile(argv[2], argc == 4 ? SlotsOf(argv[3]) : std::vector<int>{}, error))
      return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (argc == 7 && std::string(argv[1]) == "modules") {
    return WriteModules(SlotsOf(argv[2]), argv[3], std::strtoull(argv[4], nullptr, 10),
                        std::atof(argv[5]), argv[6]);
  }
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s FORMAT PATTERN WORDS RATE PATH [TRIGGER_INDEX]\n", argv[0]);
    return 2;
  }
  CaptureInfo info = test::InfoAtRate(std::atof(argv[4]));
  std::optional<Format> format = FormatAndCompression(argv[1], info);
  if (!format) {
    std::fprintf(stderr, "unknown format %s\n", argv[1]);
    return 2;
  }
  test::CaptureWords words = test::MakeWords(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 7) {
    const uint64_t index = std::strtoull(argv[6], nullptr, 10);
    info.trigger = TriggerNote{
        "in3=r,in5=1", index, index + 7, index, words.data.size() - index - 1, false, false};
  }
  std::string error;
  auto writer = OpenCaptureWriter(*format, argv[5], info, error);
  if (writer == nullptr || !writer->Append(words.data, words.marks) || !writer->Finish()) {
    std::fprintf(stderr, "%s\n", writer == nullptr ? error.c_str() : writer->Error().c_str());
    return 1;
  }
  return 0;
}
