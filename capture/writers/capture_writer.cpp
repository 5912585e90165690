/*
 * Ties each capture format to its name through one table and opens the writer for a chosen format.
 * Parsing, naming and listing all walk that table, so its row order is also the order of the lists
 * and of the message text. Opening settles what can be refused without a file first, then opens
 * the output and hands its ownership to the writer.
 */
#include "capture_writer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "csv_writer.h"
#include "output_file.h"
#include "raw_writer.h"
#include "sigrok_writer.h"
#include "vcd_timescale.h"
#include "vcd_writer.h"

namespace nkm::capture {

namespace {

constexpr auto kFormatNames = std::to_array<std::pair<Format, std::string_view>>({
    {Format::kRaw, "raw"},
    {Format::kCsv, "csv"},
    {Format::kVcd, "vcd"},
    {Format::kSigrok, "sr"},
});

}  // namespace

std::optional<Format> ParseFormat(std::string_view name) {
  for (const auto& [format, format_name] : kFormatNames) {
    // The match is exact and case-sensitive, so "CSV" gives nothing.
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

std::vector<Format> AllFormats() {
  // Sized up front because transform assigns to existing elements and does not grow the vector.
  std::vector<Format> formats(kFormatNames.size());
  std::transform(kFormatNames.begin(), kFormatNames.end(), formats.begin(),
                 [](const auto& row) { return row.first; });
  return formats;
}

std::vector<std::string> FormatNames() {
  std::vector<std::string> names(kFormatNames.size());
  std::transform(kFormatNames.begin(), kFormatNames.end(), names.begin(),
                 [](const auto& row) { return std::string(row.second); });
  return names;
}

std::string FormatNamesText() {
  std::string text;
  for (std::size_t i = 0; i < kFormatNames.size(); ++i) {
    // Only the last name gets " or ": with four rows, i = 1 and 2 add ", " and i = 3 adds " or ",
    // giving "raw, csv, vcd or sr".
    if (i > 0) text += i + 1 == kFormatNames.size() ? " or " : ", ";
    text += kFormatNames[i].second;
  }
  return text;
}

std::unique_ptr<CaptureWriter> OpenCaptureWriter(Format format, const std::string& path,
                                                 const CaptureInfo& info, std::string& error) {
  // Must return before the shared open below, as this writer takes the path and opens its own
  // output.
  if (format == Format::kSigrok) return SigrokWriter::Open(path, info, error);
  std::optional<VcdTimescale> timescale;
  if (format == Format::kVcd) {
    // Worked out before OutputFile::Open, so a refused rate never reaches the path. Past this
    // block a vcd capture has a timescale, which the dereference in the switch relies on.
    timescale = VcdTimescaleFor(info.rate);
    if (!timescale) {
      error = "the vcd format needs a stream rate from 1 to 2 * 10^10 words/s";
      return nullptr;
    }
  }
  std::unique_ptr<OutputFile> file = OutputFile::Open(path, error);
  if (file == nullptr) return nullptr;
  // No default: a format without its writer here is a -Wswitch warning, an
  // error where warnings are (NKM_WERROR, every preset).
  switch (format) {
    case Format::kRaw:
      return std::make_unique<RawWriter>(std::move(file));
    case Format::kCsv:
      return std::make_unique<CsvWriter>(std::move(file));
    case Format::kVcd:
      return std::make_unique<VcdWriter>(std::move(file), *timescale, info);
    case Format::kSigrok:  // opened above, on a file of its own making
      break;
  }
  error = "no writer for the " + std::string(FormatName(format)) + " format";
  return nullptr;
}

}  // namespace nkm::capture
