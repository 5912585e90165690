// A capture split into numbered files (NAME-0001.ext, ...) of a set number of
// words each, optionally a ring that keeps only the newest few. Each file is
// a whole file of its format, written by its own writer, and the files in
// order hold every word of the capture exactly once. Modules recorded in
// step are counted in frames, a word of every module: each file holds every
// module, and a boundary splits them all at the same word.
//
// A file that a boundary ends is finished on a thread of its own while the
// next one fills: an sr file's last chunks take a few tenths of a second to
// deflate, and the stream cannot wait that long at 20 M words/s. One file is
// finished at a time; the next boundary waits for it, which bounds memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_writer.h"

namespace nkm::capture {

struct Rotation {
  uint64_t words_per_file = 0;  // at least 1
  uint64_t keep = 0;            // the newest files kept; 0 keeps every one
};

class RotatingWriter final : public CaptureWriter {
 public:
  // Opens the first file. Null, and a one-line reason in `error`, when it
  // cannot be made or `path` is standard output.
  static std::unique_ptr<RotatingWriter> Open(const Format& format, const std::string& path,
                                              const CaptureInfo& info, const Rotation& rotation,
                                              std::string& error);

  // Finishes the file that a boundary ends and starts the next when a word
  // goes on; past `keep` files, removes the oldest before the next is made,
  // so the folder never holds more than `keep`.
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  using CaptureWriter::Append;
  bool Append(const Frames& frames) override;
  bool Finish() override;
  const std::string& Error() const override { return error_; }

  uint64_t FilesWritten() const { return number_; }
  // The oldest file still kept and the newest; empty when none is (the ring
  // removed the oldest for a file that then could not be made).
  std::string FirstKept() const;
  std::string LastKept() const;

 private:
  RotatingWriter(const Format& format, std::string path, CaptureInfo info, Rotation rotation)
      : format_(format), path_(std::move(path)), info_(std::move(info)), rotation_(rotation) {}
  // Past `keep` files, takes the oldest out of the ring before the next is
  // made, so the folder never holds more than `keep`.
  bool SetAsideOldest();
  bool StartNextFile();
  // Hands the current file to the finishing thread, after the one before it.
  bool FinishCurrentInBackground();
  // Waits for the file being finished; false, its reason kept, if it failed.
  bool WaitForFinishing();
  void Fail(const std::string& message);
  // Takes `file` out of the ring now and has it removed later; false, the
  // reason kept, when it cannot be.
  bool SetAsideForRemoval(const std::string& file);
  // Removes the files set aside for the file being finished; the first
  // failure in `error`.
  void RemoveSetAside(std::string& error);

  Format format_;
  std::string path_;
  CaptureInfo info_;
  Rotation rotation_;
  std::unique_ptr<CaptureWriter> current_;
  std::unique_ptr<CaptureWriter> finishing_file_;  // the file finishing_ finishes
  std::thread finishing_;
  std::string finishing_error_;         // set by finishing_, read once it is joined
  std::vector<std::string> to_remove_;  // set aside at the last boundary
  std::vector<std::string> removing_;   // removed by finishing_
  uint64_t number_ = 0;                 // of the newest file made, from 1
  uint64_t removed_ = 0;                // the ring removed the files up to this number
  uint64_t words_in_file_ = 0;
  bool finished_ = false;
  std::string error_;
};

}  // namespace nkm::capture
