// The capture files the capture library writes: one writer per format behind
// one interface, so the session's loop neither knows nor cares which it
// feeds, and the formats themselves as the rows of one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frames.h"
#include "hdf5_compression.h"
#include "trigger_note.h"

namespace nkm::capture {

// What a file records about where its words came from.
struct CaptureInfo {
  double rate = 0;           // words per second the module runs at
  std::string crate_serial;  // may be empty
  int slot = 0;              // 1 to 16, 0 when unknown
  // Set for a triggered capture's window, where its trigger word is.
  std::optional<TriggerNote> trigger;
  // The slots of modules recorded in step, in the capture's order (at least
  // two); empty for one module, whose slot is `slot`.
  std::vector<int> slots;
  // How an h5 file stores its words; the other formats have no choice.
  Hdf5Compression compression = kDefaultHdf5Compression;
};

// The modules a capture of `info` records: one, or those of `slots`.
inline std::size_t ModuleCount(const CaptureInfo& info) {
  return info.slots.empty() ? 1 : info.slots.size();
}

class CaptureWriter {
 public:
  virtual ~CaptureWriter() = default;

  // Appends every module's data words and their time-mark words (word i of
  // each module is one instant); word indices run on across calls. Each call
  // is one packet, written out as the file's kind asks (output_file.h).
  // False on a write error, which Error() then names, and for frames of
  // another number of modules than the capture's (ModuleCount).
  virtual bool Append(const Frames& frames) = 0;
  // One module's words, the two spans of the same length.
  bool Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
    return Append(Frames(data, marks));
  }

  // Writes what the format needs at its end and closes the file, so that what
  // was appended so far is a complete, readable file: after an interrupted
  // stream too. Called once; false on a write error.
  virtual bool Finish() = 0;

  virtual const std::string& Error() const = 0;
  // Whether the error is a pipe's reader going away, which ends a capture to
  // a pipe as a filter ends, not as a failure.
  virtual bool OutputClosed() const { return false; }
};

// How a triggered capture lays out its windows (event_output.h).
enum class EventFiles {
  // Each window a whole file of its own, NAME-0001.EXT, ... (NAME itself
  // with one event), which says in it which word is the trigger word, so
  // the format's own readers show it.
  kFileAnEvent,
  // The windows one after another in the one file NAME, and beside it
  // NAME.events, a CSV line for each window saying where its trigger word is.
  kWindowsInOneFile,
};

// A capture format: all that the code around a writer knows of it, taken
// from the format's row of the formats' table (format_table.cpp). Nothing
// else names a format, so a format is its writer and its row.
struct Format {
  // Its name for a front end's choice, which is also the extension of a
  // file name that picks it.
  std::string_view name;
  EventFiles events = EventFiles::kWindowsInOneFile;
  // Whether a GTKWave save file (gtkw_save_file.h), which shows the wires of
  // a vcd file, may go beside its files.
  bool gtkw_save_file = false;
  // Opens one capture at `path` ("-" is standard output). On failure returns
  // null and says why in `error`, in one line naming the file.
  std::unique_ptr<CaptureWriter> (*open_writer)(const std::string& path, const CaptureInfo& info,
                                                std::string& error) = nullptr;
  // The files a capture at `path` is made of, for whoever removes it (a
  // ring of numbered files): null for `path` alone.
  std::vector<std::string> (*files_of)(const std::string& path, const CaptureInfo& info) = nullptr;

  bool operator==(const Format& other) const { return name == other.name; }
};

// Every format, in the table's order, which is also the order the C ABI
// lists them in.
std::span<const Format> AllFormats();
// A name that is no format's gives nothing.
std::optional<Format> ParseFormat(std::string_view name);
// The format a file name's extension picks, in any case ("run.SR"), else
// the table's first row, raw.
Format FormatOfPath(const std::string& path);
// Every format's name, for a command line's choice.
std::vector<std::string> FormatNames();
// The names as a message lists them: "raw, csv, vcd or sr"; with `which`,
// of the formats it takes only ("vcd or sr" of those that write a file an
// event).
std::string FormatNamesText(bool (*which)(const Format&) = nullptr);

// Opens the file at `path` ("-" is standard output) for one capture in
// `format`. On failure returns null and says why in `error`, in one line.
inline std::vector<std::string> FilesOfCapture(const Format& format, const std::string& path,
                                               const CaptureInfo& info) {
  return format.files_of != nullptr ? format.files_of(path, info) : std::vector<std::string>{path};
}

inline std::unique_ptr<CaptureWriter> OpenCaptureWriter(const Format& format,
                                                        const std::string& path,
                                                        const CaptureInfo& info,
                                                        std::string& error) {
  return format.open_writer(path, info, error);
}

}  // namespace nkm::capture
