/*
 * Translates between format names and Format values through one table, and opens the writer for a
 * chosen format. An unknown name gives nullopt, and a failed open gives null with the reason in
 * the caller's error string.
 */
#include "capture_writer.h"

#include <array>
#include <utility>

#include "output_file.h"
#include "raw_writer.h"

namespace nkm::capture {

namespace {

constexpr std::array<std::pair<Format, std::string_view>, 4> kFormatNames{{
    {Format::kRaw, "raw"},
    {Format::kCsv, "csv"},
    {Format::kVcd, "vcd"},
    {Format::kSigrok, "sr"},
}};

}  // namespace

std::optional<Format> ParseFormat(std::string_view name) {
  for (const auto& [format, format_name] : kFormatNames) {
    if (name == format_name) return format;
  }
  return std::nullopt;
}

std::string_view FormatName(Format format) {
  for (const auto& [known, format_name] : kFormatNames) {
    if (known == format) return format_name;
  }
  return "unknown";
}

std::unique_ptr<CaptureWriter> OpenCaptureWriter(Format format, const std::string& path,
                                                 const CaptureInfo& info, std::string& error) {
  (void)info;
  // Checked before the file is opened, because opening truncates it: a refused format leaves an
  // existing file as it was.
  if (format != Format::kRaw) {
    error = "the " + std::string(FormatName(format)) + " capture format is not available yet";
    return nullptr;
  }
  std::unique_ptr<OutputFile> file = OutputFile::Open(path, error);
  if (file == nullptr) return nullptr;
  return std::make_unique<RawWriter>(std::move(file));
}

}  // namespace nkm::capture
