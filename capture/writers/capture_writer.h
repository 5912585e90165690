// The capture files `nkm stream` writes: one writer per format behind one
// interface, so the stream loop neither knows nor cares which it feeds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trigger_note.h"

namespace nkm::capture {

enum class Format { kRaw, kCsv, kVcd, kSigrok };

// The formats and their names ("raw", "csv", "vcd", "sr") come from one table
// in capture_writer.cpp, which everything that lists formats reads.
// A name that is no format's gives nothing.
std::optional<Format> ParseFormat(std::string_view name);
std::string_view FormatName(Format format);
// Every format, in the table's order.
std::vector<Format> AllFormats();
// Every format's name, for a command line's choice.
std::vector<std::string> FormatNames();
// The names as a message lists them: "raw, csv, vcd or sr".
std::string FormatNamesText();

// What a file records about where its words came from.
struct CaptureInfo {
  double rate = 0;           // words per second the module runs at
  std::string crate_serial;  // may be empty
  int slot = 0;              // 1 to 16, 0 when unknown
  // Set for a triggered capture's window, where its trigger word is.
  std::optional<TriggerNote> trigger;
};

class CaptureWriter {
 public:
  virtual ~CaptureWriter() = default;

  // Appends data words and their time-mark words (the same index in both
  // spans, which have the same length); word indices run on across calls.
  // Each call is one packet, written out as the file's kind asks
  // (output_file.h). False on a write error, which Error() then names.
  virtual bool Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) = 0;

  // Writes what the format needs at its end and closes the file, so that what
  // was appended so far is a complete, readable file: after an interrupted
  // stream too. Called once; false on a write error.
  virtual bool Finish() = 0;

  virtual const std::string& Error() const = 0;
  // Whether the error is a pipe's reader going away, which ends a capture to
  // a pipe as a filter ends, not as a failure.
  virtual bool OutputClosed() const { return false; }
};

// Opens the file at `path` ("-" is standard output) for one capture. On
// failure returns null and says why in `error`, in one line.
std::unique_ptr<CaptureWriter> OpenCaptureWriter(Format format, const std::string& path,
                                                 const CaptureInfo& info, std::string& error);

}  // namespace nkm::capture
