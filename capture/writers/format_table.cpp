#include <algorithm>
#include <array>
#include <cctype>

#include "capture_writer.h"
#include "csv_writer.h"
#include "hdf5_writer.h"
#include "raw_module_files.h"
#include "raw_writer.h"
#include "sigrok_writer.h"
#include "vcd_writer.h"

namespace nkm::capture {

namespace {

// The formats, a row each: what its fields mean is in Format. The first row
// is the format of a file whose name picks none, and the order is the one
// NKMC_FormatName gives, so a new format goes last.
constexpr auto kFormats = std::to_array<Format>({
    {.name = "raw",
     .events = EventFiles::kWindowsInOneFile,
     .open_writer = RawWriter::Open,
     .files_of = RawFilesOf},
    {.name = "csv", .events = EventFiles::kWindowsInOneFile, .open_writer = CsvWriter::Open},
    {.name = "vcd",
     .events = EventFiles::kFileAnEvent,
     .gtkw_save_file = true,
     .open_writer = VcdWriter::Open},
    {.name = "sr", .events = EventFiles::kFileAnEvent, .open_writer = SigrokWriter::Open},
    {.name = "h5", .events = EventFiles::kFileAnEvent, .open_writer = Hdf5Writer::Open},
});

// A name twice would leave the second row unreachable: that does not build.
// (A row without its writer fails CaptureWriterErrors, which opens every row:
// GCC's undefined-behaviour sanitizer takes a function's address for no
// constant, so the compiler cannot check that.)
constexpr bool EveryNameIsItsOwn() {
  for (std::size_t i = 0; i < kFormats.size(); ++i) {
    if (kFormats[i].name.empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kFormats[j].name == kFormats[i].name) return false;
    }
  }
  return true;
}
static_assert(EveryNameIsItsOwn(), "every format has a name of its own");

}  // namespace

std::span<const Format> AllFormats() {
  return kFormats;
}

std::optional<Format> ParseFormat(std::string_view name) {
  const auto row = std::find_if(kFormats.begin(), kFormats.end(),
                                [name](const Format& format) { return format.name == name; });
  if (row == kFormats.end()) return std::nullopt;
  return *row;
}

Format FormatOfPath(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (const auto format = ParseFormat(extension)) return *format;
  }
  return kFormats.front();
}

std::vector<std::string> FormatNames() {
  std::vector<std::string> names;
  names.reserve(kFormats.size());
  for (const Format& format : kFormats) names.emplace_back(format.name);
  return names;
}

std::string FormatNamesText(bool (*which)(const Format&)) {
  std::vector<std::string_view> names;
  for (const Format& format : kFormats) {
    if (which == nullptr || which(format)) names.push_back(format.name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace nkm::capture
