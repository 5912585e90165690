// What every writer shares: the file it writes through, its error, and the
// checks every writer makes before an Append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "capture_writer.h"
#include "output_file.h"

namespace nkm::capture {

// Whether an Append may go on: false when `error` is already set, when the
// writer is `finished` or when the frames are not `modules` modules' or are
// one module's spans of different lengths (the reason then set).
bool AppendAllowed(bool finished, const Frames& frames, std::size_t modules, std::string& error);

class FileCaptureWriter : public CaptureWriter {
 public:
  const std::string& Error() const override { return error_; }
  bool OutputClosed() const override { return file_->ReaderGone(); }

 protected:
  FileCaptureWriter(std::unique_ptr<OutputFile> file, std::size_t modules)
      : file_(std::move(file)), modules_(modules) {}

  // False, with the reason kept, when AppendAllowed refuses the frames or the
  // file failed before.
  bool CheckAppend(const Frames& frames);
  // Takes the file's error, if it has one; returns whether there is none.
  bool TakeFileError();
  // What an Append returns at its end: the packet written out when due
  // (output_file.h), and whether there is no error.
  bool EndAppend();
  // Closes the file once; what Finish returns.
  bool CloseFile();

  OutputFile& file() { return *file_; }
  bool finished() const { return finished_; }
  std::size_t modules() const { return modules_; }

  std::string error_;

 private:
  std::unique_ptr<OutputFile> file_;
  std::size_t modules_;
  bool finished_ = false;
};

}  // namespace nkm::capture
