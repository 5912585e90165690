/*
 * Files the windows of a triggered stream and fills in the record that the summary keeps of each.
 * The constructor settles which of two ways is used: a writer opened for each event inside
 * Write(), or one writer held open from the start, with a CSV index beside it when the output is a
 * named file. Write() then takes the events one by one and Finish() closes what the constructor
 * opened. After a false return, Error() and OutputClosed() tell why.
 */
#include "event_output.h"

#include <utility>

#include "nkmcapture.h"
#include "numbered_path.h"
#include "output_target.h"
#include "session_error.h"
#include "settings_check.h"

namespace nkm::session {

namespace {
constexpr char kIndexHeader[] =
    "event,trigger_word,first_word,words,trigger_index,file_word,pre_short,post_short\n";
}

EventOutput::EventOutput(const capture::Format& format, std::string path, capture::CaptureInfo info,
                         std::string condition, uint64_t repeat)
    : format_(format),
      path_(std::move(path)),
      info_(std::move(info)),
      condition_(std::move(condition)),
      repeat_(repeat) {
  if (path_.empty()) return;
  const bool named_file = !capture::IsStreamOrDevice(path_);
  std::string error;
  if (OneFileAnEvent()) {
    // Without a file name there is nothing to number, so only a single event can go to a stream or
    // device.
    if (!named_file && repeat_ != 1) throw SessionError(NKMC_ERR_USAGE, FileAnEventNeedsAName());
    // The first event may come hours from now: a folder it cannot go into
    // fails now, as the one file of the windows does.
    if (named_file && !capture::CanCreateFile(FileOf(1), error)) {
      throw SessionError(NKMC_ERR_OPEN, error);
    }
    return;
  }
  writer_ = capture::OpenCaptureWriter(format_, path_, info_, error);
  if (!writer_) throw SessionError(NKMC_ERR_OPEN, error);
  // Standard output, a device or a FIFO has no folder of its own for the
  // index; the summary holds the same.
  if (!named_file) return;
  index_ = capture::OutputFile::Open(IndexName(path_), error);
  if (!index_) throw SessionError(NKMC_ERR_OPEN, error);
  // The size leaves out the string's closing zero byte, which would otherwise land in the CSV
  // file.
  index_->Write(kIndexHeader, sizeof kIndexHeader - 1);
}

std::string EventOutput::FileOf(uint64_t event) const {
  return repeat_ == 1 ? path_ : capture::NumberedPath(path_, event);
}

bool EventOutput::OneFileAnEvent() const {
  return format_.events == capture::EventFiles::kFileAnEvent;
}

// The record's place in the stream is filled in before the test for an empty path, so a session
// that writes no file still has its events in the summary.
bool EventOutput::Write(const trigger::TriggerEvent& event, EventRecord& record) {
  record.number = event.number;
  record.trigger_word = event.trigger_word;
  record.first_word = event.first_word;
  record.words = event.words.size();
  record.trigger_index = event.trigger_index();
  record.pre_short = event.pre_short;
  record.post_short = event.post_short;
  if (path_.empty()) return true;
  if (OneFileAnEvent()) {
    record.file = FileOf(event.number);
    // The note goes into a copy, so info_ carries nothing over from one event to the next. The
    // words after the trigger leave out the trigger word itself: a window of 100 words with
    // trigger index 30 has 30 before it and 100 - 30 - 1 = 69 after it.
    capture::CaptureInfo info = info_;
    info.trigger = capture::TriggerNote{condition_,
                                        record.trigger_index,
                                        event.trigger_word,
                                        record.trigger_index,
                                        record.words - record.trigger_index - 1,
                                        event.pre_short,
                                        event.post_short};
    std::string error;
    auto writer = capture::OpenCaptureWriter(format_, record.file, info, error);
    if (!writer) {
      error_ = error;
      return false;
    }
    // The writer's reason names the file already.
    if (!writer->Append(event.words) || !writer->Finish()) {
      error_ = writer->Error();
      output_closed_ = writer->OutputClosed();
      return false;
    }
    return true;
  }
  record.file = path_;
  // Taken before file_words_ moves on: after windows of 100 and 80 words, the third starts at file
  // word 180.
  record.file_word = file_words_;
  if (!writer_->Append(event.words)) {
    error_ = writer_->Error();
    output_closed_ = writer_->OutputClosed();
    return false;
  }
  file_words_ += record.words;
  if (index_) {
    const std::string line =
        std::to_string(record.number) + "," + std::to_string(record.trigger_word) + "," +
        std::to_string(record.first_word) + "," + std::to_string(record.words) + "," +
        std::to_string(record.trigger_index) + "," + std::to_string(record.file_word) + "," +
        (record.pre_short ? "1" : "0") + "," + (record.post_short ? "1" : "0") + "\n";
    if (!index_->Write(line.data(), line.size())) {
      error_ = index_->Error();
      return false;
    }
  }
  return true;
}

bool EventOutput::Finish() {
  // The windows are finished before the index, and a failure there returns at once, so its reason
  // is the one reported.
  if (writer_ && !writer_->Finish()) {
    error_ = writer_->Error();
    output_closed_ = writer_->OutputClosed();
    return false;
  }
  if (index_ && !index_->Close()) {
    error_ = index_->Error();
    return false;
  }
  return true;
}

}  // namespace nkm::session
