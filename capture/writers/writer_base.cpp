/*
 * Keeps one error for a writer's whole life: the first reason set, by a refused Append or by the
 * file, stays, and from then on Append is refused and CloseFile returns false.
 */
#include "writer_base.h"

namespace nkm::capture {

namespace {

std::string ModulesText(std::size_t modules) {
  return std::to_string(modules) + (modules == 1 ? " module" : " modules");
}

// The module count is compared first, so a length message is given only for frames of the right
// number of modules.
bool FramesFit(const Frames& frames, std::size_t modules, std::string& error) {
  if (frames.modules() != modules) {
    error = "capture append of the words of " + ModulesText(frames.modules()) +
            " to a capture of " + ModulesText(modules);
    return false;
  }
  if (!frames.same_length()) {
    error = "capture append with " + std::to_string(frames.size()) +
            " data words and a different number of mark words";
    return false;
  }
  return true;
}

}  // namespace

bool AppendAllowed(bool finished, const Frames& frames, std::size_t modules, std::string& error) {
  if (!error.empty()) return false;
  if (finished) {
    error = "capture file appended to after it was finished";
    return false;
  }
  return FramesFit(frames, modules, error);
}

bool FileCaptureWriter::CheckAppend(const Frames& frames) {
  return AppendAllowed(finished_, frames, modules_, error_);
}
bool FileCaptureWriter::TakeFileError() {
  if (error_.empty() && file_->Failed()) error_ = file_->Error();
  return error_.empty();
}

bool FileCaptureWriter::EndAppend() {
  // EndPacket comes before the check so that an error it causes is returned by this Append.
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
