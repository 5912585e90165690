#include "rotating_writer.h"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "error_text.h"
#include "numbered_path.h"
#include "writer_base.h"

namespace nkm::capture {

std::unique_ptr<RotatingWriter> RotatingWriter::Open(const Format& format, const std::string& path,
                                                     const CaptureInfo& info,
                                                     const Rotation& rotation, std::string& error) {
  if (path.empty() || path == "-") {
    error = "a capture split into files needs a file name, not standard output";
    return nullptr;
  }
  if (rotation.words_per_file == 0) {
    error = "a capture split into files needs at least one word a file";
    return nullptr;
  }
  std::unique_ptr<RotatingWriter> writer(new RotatingWriter(format, path, info, rotation));
  if (!writer->StartNextFile()) {
    error = writer->error_;
    return nullptr;
  }
  return writer;
}

bool RotatingWriter::SetAsideOldest() {
  const uint64_t next = number_ + 1;
  if (rotation_.keep == 0 || next <= rotation_.keep) return true;
  const std::string oldest = NumberedPath(path_, next - rotation_.keep);
  for (const std::string& file : FilesOfCapture(format_, oldest, info_)) {
    if (!SetAsideForRemoval(file)) return false;
  }
  removed_ = next - rotation_.keep;
  return true;
}

bool RotatingWriter::StartNextFile() {
  // The count moves on only once the file is made, so that a file that
  // could not be made is never named as written or kept.
  const uint64_t next = number_ + 1;
  std::string error;
  current_ = OpenCaptureWriter(format_, NumberedPath(path_, next), info_, error);
  if (current_ == nullptr) {
    Fail(error);
    return false;
  }
  number_ = next;
  words_in_file_ = 0;
  return true;
}

// Freeing a large file's pages takes a while (0.4 s for 2.5 GB on a tmpfs),
// longer than the stream can wait at the top rate. The file leaves the ring
// at once, renamed aside in its folder, and the finishing thread removes it.
bool RotatingWriter::SetAsideForRemoval(const std::string& file) {
  struct stat there {};
  if (::lstat(file.c_str(), &there) != 0) {
    if (errno == ENOENT) return true;
    Fail("cannot remove the oldest capture file '" + file + "': " + ErrorText(errno));
    return false;
  }
  // What unlink would refuse is refused here, before the next file is made.
  if (S_ISDIR(there.st_mode)) {
    Fail("cannot remove the oldest capture file '" + file + "': " + ErrorText(EISDIR));
    return false;
  }
  const std::size_t slash = file.rfind('/');
  const std::string aside =
      (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + "." +
      file.substr(slash == std::string::npos ? 0 : slash + 1) + ".removing";
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    Fail("cannot remove the oldest capture file '" + file + "': " + ErrorText(errno));
    return false;
  }
  to_remove_.push_back(aside);
  return true;
}

bool RotatingWriter::Append(const Frames& frames) {
  if (!AppendAllowed(finished_, frames, ModuleCount(info_), error_)) return false;
  std::size_t done = 0;
  while (done < frames.size()) {
    if (words_in_file_ == rotation_.words_per_file &&
        (!SetAsideOldest() || !FinishCurrentInBackground() || !StartNextFile())) {
      return false;
    }
    const std::size_t count = static_cast<std::size_t>(
        std::min<uint64_t>(frames.size() - done, rotation_.words_per_file - words_in_file_));
    if (!current_->Append(frames.subspan(done, count))) {
      Fail(current_->Error());
      return false;
    }
    done += count;
    words_in_file_ += count;
  }
  return true;
}

RotatingWriter::~RotatingWriter() {
  Finish();
}

bool RotatingWriter::FinishCurrentInBackground() {
  if (!WaitForFinishing()) return false;
  removing_ = std::move(to_remove_);
  to_remove_.clear();
  finishing_file_ = std::move(current_);
  try {
    finishing_ = std::thread([this] {
      if (!finishing_file_->Finish()) finishing_error_ = finishing_file_->Error();
      RemoveSetAside(finishing_error_);
    });
  } catch (const std::system_error&) {
    // No thread to be had (a limit on processes or memory): the stream waits
    // for this file instead of losing it.
    if (!finishing_file_->Finish()) Fail(finishing_file_->Error());
    std::string error;
    RemoveSetAside(error);
    if (!error.empty()) Fail(error);
  }
  return error_.empty();
}

void RotatingWriter::RemoveSetAside(std::string& error) {
  for (const std::string& file : removing_) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT && error.empty()) {
      error = "cannot remove the oldest capture file '" + file + "': " + ErrorText(errno);
    }
  }
  removing_.clear();
}

bool RotatingWriter::WaitForFinishing() {
  if (finishing_.joinable()) finishing_.join();
  finishing_file_.reset();
  if (!finishing_error_.empty()) Fail(finishing_error_);
  return error_.empty();
}

bool RotatingWriter::Finish() {
  if (finished_) return error_.empty();
  finished_ = true;
  WaitForFinishing();
  if (current_ != nullptr && !current_->Finish()) Fail(current_->Error());
  removing_ = std::move(to_remove_);
  to_remove_.clear();
  std::string error;
  RemoveSetAside(error);
  if (!error.empty()) Fail(error);
  return error_.empty();
}

std::string RotatingWriter::FirstKept() const {
  return removed_ < number_ ? NumberedPath(path_, removed_ + 1) : std::string();
}

std::string RotatingWriter::LastKept() const {
  return removed_ < number_ ? NumberedPath(path_, number_) : std::string();
}

void RotatingWriter::Fail(const std::string& message) {
  if (error_.empty()) error_ = message;
}

}  // namespace nkm::capture
