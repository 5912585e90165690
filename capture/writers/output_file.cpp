/*
 * Gathers a capture's bytes in memory and passes them to one descriptor with write(2). Callers
 * format in place through Reserve and Commit or copy through Write; both move used_ on, and Flush
 * sends what lies before it and sets it back to zero. The first error is kept and fails later
 * writes, while Close still gives up the descriptor.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error_text.h"

namespace nkm::capture {

namespace {

std::string Named(const std::string& path) {
  return path == "-" ? std::string("standard output") : "'" + path + "'";
}

}  // namespace

std::unique_ptr<OutputFile> OutputFile::Open(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "no capture file named";
    return nullptr;
  }
  int fd = STDOUT_FILENO;
  if (path != "-") {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = "cannot create capture file " + Named(path) + ": " + ErrorText(errno);
      return nullptr;
    }
  }
  return std::unique_ptr<OutputFile>(new OutputFile(fd, path));
}

namespace {

bool IsPlainFile(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

OutputFile::OutputFile(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(kBufferSize), plain_file_(IsPlainFile(fd)) {}

OutputFile::~OutputFile() {
  Close();
}

char* OutputFile::Reserve(std::size_t size) {
  // With 1,048,570 of the 1,048,576 bytes used, a request for 8 finds 6 free, so the buffer is
  // flushed and the pointer returned is its start.
  if (kBufferSize - used_ < size && !Flush()) return nullptr;
  return Failed() ? nullptr : buffer_.data() + used_;
}

bool OutputFile::Write(const void* bytes, std::size_t size) {
  const char* from = static_cast<const char*>(bytes);
  while (size > 0) {
    char* to = Reserve(1);
    if (to == nullptr) return false;
    std::size_t piece = std::min(size, kBufferSize - used_);
    std::memcpy(to, from, piece);
    Commit(piece);
    from += piece;
    size -= piece;
  }
  return !Failed();
}

bool OutputFile::EndPacket() {
  if (Failed()) return false;
  // No timer runs: the age is checked only here, so when the stream pauses, its last words wait
  // for another packet, a full buffer or Close.
  if (plain_file_ && Clock::now() - written_at_ < kPlainFileFlushEvery) return true;
  return Flush();
}

bool OutputFile::Flush() {
  const char* from = buffer_.data();
  std::size_t left = used_;
  // write(2) may take fewer bytes than asked, so the loop goes on from there.
  while (left > 0 && !Failed()) {
    ssize_t written = ::write(fd_, from, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", errno);
    } else {
      from += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  used_ = 0;
  written_at_ = Clock::now();
  return !Failed();
}

bool OutputFile::Close() {
  // The destructor comes here again after an explicit Close; fd_ is -1 by then.
  if (fd_ < 0) return !Failed();
  if (!Failed()) Flush();
  if (fd_ != STDOUT_FILENO && ::close(fd_) != 0 && !Failed()) Fail("cannot close", errno);
  fd_ = -1;
  return !Failed();
}

void OutputFile::Fail(const char* what, int error_number) {
  if (Failed()) return;
  error_number_ = error_number;
  error_ = std::string(what) + " capture file " + Named(path_) + ": " + ErrorText(error_number);
}

}  // namespace nkm::capture
