// Where a triggered stream's windows go, as the format's row says
// (capture::EventFiles). A file an event (vcd, sr): each window a file of its
// own, NAME-0001.sr, NAME-0002.sr, ... (NAME itself with --repeat 1), saying
// in it which word is the trigger word. The windows in one file (raw, csv):
// one file of the windows one after another, and beside it the file's name
// with .events added (events.raw.events for events.raw), a CSV line for each
// window: where it starts in the file, its length and its trigger word.
// Standard output, a device or a FIFO gets no file beside it nor numbered
// files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture_writer.h"
#include "event_windows.h"
#include "output_file.h"

namespace nkm::session {

// What the summary keeps of each event.
struct EventRecord {
  uint64_t number = 0;
  uint64_t trigger_word = 0;  // in the stream
  uint64_t first_word = 0;    // in the stream
  uint64_t words = 0;
  uint64_t trigger_index = 0;  // in the window
  std::string file;            // empty without -o
  uint64_t file_word = 0;      // the window's first word in that file
  bool pre_short = false;
  bool post_short = false;
};

class EventOutput {
 public:
  // Opens what can be opened before the first event (the one file of the
  // windows and its index); throws a SessionError (NKMC_ERR_OPEN) when it cannot. An empty
  // path writes nothing.
  EventOutput(const capture::Format& format, std::string path, capture::CaptureInfo info,
              std::string condition, uint64_t repeat);

  // Writes the window; false on a write error, which Error() names.
  bool Write(const trigger::TriggerEvent& event, EventRecord& record);
  bool Finish();
  const std::string& Error() const { return error_; }
  // Whether the error is a pipe's reader going away, which ends the capture
  // as a filter ends.
  bool OutputClosed() const { return output_closed_; }

  static std::string IndexName(const std::string& path) { return path + ".events"; }

 private:
  bool OneFileAnEvent() const;
  // The file of an event of a format that writes a file an event: NAME
  // itself with --repeat 1.
  std::string FileOf(uint64_t event) const;

  capture::Format format_;
  std::string path_;
  capture::CaptureInfo info_;
  std::string condition_;
  uint64_t repeat_;
  std::unique_ptr<capture::CaptureWriter> writer_;  // the windows in one file
  std::unique_ptr<capture::OutputFile> index_;      // beside it, when it is a named file
  uint64_t file_words_ = 0;
  std::string error_;
  bool output_closed_ = false;
};

}  // namespace nkm::session
