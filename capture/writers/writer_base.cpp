#include "writer_base.h"

namespace nkm::capture {

namespace {

bool SpansMatch(std::span<const uint32_t> data, std::span<const uint32_t> marks,
                std::string& error) {
  if (data.size() == marks.size()) return true;
  error = "capture append with " + std::to_string(data.size()) + " data words and " +
          std::to_string(marks.size()) + " mark words";
  return false;
}

}  // namespace

bool AppendAllowed(bool finished, std::span<const uint32_t> data, std::span<const uint32_t> marks,
                   std::string& error) {
  if (!error.empty()) return false;
  if (finished) {
    error = "capture file appended to after it was finished";
    return false;
  }
  return SpansMatch(data, marks, error);
}

bool FileCaptureWriter::CheckAppend(std::span<const uint32_t> data,
                                    std::span<const uint32_t> marks) {
  return AppendAllowed(finished_, data, marks, error_);
}

bool FileCaptureWriter::TakeFileError() {
  if (error_.empty() && file_->Failed()) error_ = file_->Error();
  return error_.empty();
}

bool FileCaptureWriter::EndAppend() {
  file_->EndPacket();
  return TakeFileError();
}

bool FileCaptureWriter::CloseFile() {
  if (finished_) return error_.empty();
  finished_ = true;
  file_->Close();
  return TakeFileError();
}

}  // namespace nkm::capture
