// What every writer shares: the file it writes through, its error, and the
// checks every writer makes before an Append.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "capture_writer.h"
#include "output_file.h"

namespace nkm::capture {

// Whether an Append may go on: false when `error` is already set, when the
// writer is `finished` (the reason then set) or when the spans differ.
bool AppendAllowed(bool finished, std::span<const uint32_t> data, std::span<const uint32_t> marks,
                   std::string& error);

class FileCaptureWriter : public CaptureWriter {
 public:
  const std::string& Error() const override { return error_; }
  bool OutputClosed() const override { return file_->ReaderGone(); }

 protected:
  explicit FileCaptureWriter(std::unique_ptr<OutputFile> file) : file_(std::move(file)) {}

  // False, with the reason kept, when the spans differ in length or the file
  // failed before.
  bool CheckAppend(std::span<const uint32_t> data, std::span<const uint32_t> marks);
  // Takes the file's error, if it has one; returns whether there is none.
  bool TakeFileError();
  // What an Append returns at its end: the packet written out when due
  // (output_file.h), and whether there is no error.
  bool EndAppend();
  // Closes the file once; what Finish returns.
  bool CloseFile();

  OutputFile& file() { return *file_; }
  bool finished() const { return finished_; }

  std::string error_;

 private:
  std::unique_ptr<OutputFile> file_;
  bool finished_ = false;
};

}  // namespace nkm::capture
