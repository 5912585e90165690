/*
 * Writes zip entries to a file descriptor one at a time and keeps the directory's records in
 * memory as it goes. Add makes an entry's header and record for the place at end_; a seekable file
 * then gets its directory renewed with the entry, while other outputs leave it to Finish. The
 * members end_, records_ and entries_ move on together, after an entry's writes have all
 * succeeded. The first failure stays in error_, and from then on Add and Finish refuse.
 */
#include "zip_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "error_text.h"
#include "uncut_writes.h"
#include "zip_records.h"

namespace nkm::capture {

ZipStream::ZipStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  struct stat status {};
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  const bool plain = ::fstat(fd_, &status) == 0 && S_ISREG(status.st_mode) && at >= 0;
  // A file opened to append (>> NAME.sr) writes at its end whatever offset
  // pwrite names, so it is written in order like a pipe, from its end.
  const int flags = ::fcntl(fd_, F_GETFL);
  const bool appending = flags >= 0 && (flags & O_APPEND) != 0;
  seekable_ = plain && !appending;
  // A pipe counts from 0; the other two count from the file's start, so that offsets allow for the
  // bytes already there.
  end_ = !plain ? 0 : appending ? static_cast<uint64_t>(status.st_size) : static_cast<uint64_t>(at);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // Seconds are kept in steps of two: 13:45:30 packs as 13, 45 and 15. Each entry gets this one
  // time, taken at construction.
  dos_time_ = static_cast<uint16_t>(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
  // tm_year counts from 1900 and the DOS year from 1980: 100 gives 20, and anything below 80 gives
  // 0.
  dos_date_ = static_cast<uint16_t>(std::max(local.tm_year - 80, 0) << 9 | (local.tm_mon + 1) << 5 |
                                    local.tm_mday);
}

bool ZipStream::Add(const std::string& entry_name, std::span<const char> deflated, uint32_t crc,
                    uint64_t size, uint16_t method) {
  if (!error_.empty()) return false;
  const ZipEntryInfo entry{entry_name, method, crc,       deflated.size(),
                           size,       end_,   dos_time_, dos_date_};
  const std::vector<char> header = ZipLocalHeader(entry);
  std::vector<char> record = ZipDirectoryRecord(entry);
  const UncutWrites uncut;
  if (seekable_) return AddInPlace(header, deflated, std::move(record));
  // WriteAt ignores the offset on this path, so the order of the calls alone places the bytes.
  if (!WriteAt(end_, header.data(), header.size()) ||
      !WriteAt(end_ + header.size(), deflated.data(), deflated.size())) {
    return false;
  }
  end_ += header.size() + deflated.size();
  records_.insert(records_.end(), record.begin(), record.end());
  ++entries_;
  return true;
}

bool ZipStream::AddInPlace(const std::vector<char>& header, std::span<const char> deflated,
                           std::vector<char> record) {
  // Say end_ is 1000 after one entry, records_ has 200 bytes, and header and data take 500. The
  // copied directory goes to 1500, the entry to 1000 through 1499, and a new 60-byte record with
  // its 22-byte end to 1700, over the copy's end record; the file then ends at 1782.
  const uint64_t moved = end_ + header.size() + deflated.size();
  const uint64_t old_size = records_.size();
  // Kept because a small entry puts the copy over part of the old directory, and a failed write
  // then needs these bytes to restore it.
  std::vector<char> tail = records_;
  const std::vector<char> old_end = ZipDirectoryEnd(end_, old_size, entries_);
  tail.insert(tail.end(), old_end.begin(), old_end.end());
  std::vector<char> copied = records_;
  const std::vector<char> copied_end = ZipDirectoryEnd(moved, old_size, entries_);
  copied.insert(copied.end(), copied_end.begin(), copied_end.end());
  std::vector<char> added = std::move(record);
  // So far added holds just the record, so the size counts no end records.
  const std::vector<char> new_end = ZipDirectoryEnd(moved, old_size + added.size(), entries_ + 1);
  added.insert(added.end(), new_end.begin(), new_end.end());
  if (!Reserve(moved + old_size + added.size())) return false;
  // Before the first entry there is no archive to keep.
  if (entries_ > 0 && !WriteAt(moved, copied.data(), copied.size())) {
    PutBackEnd(end_, tail);
    return false;
  }
  // A failure here leaves the copy whole at the end: the entries so far open.
  if (!WriteAt(end_, header.data(), header.size()) ||
      !WriteAt(end_ + header.size(), deflated.data(), deflated.size())) {
    return false;
  }
  if (!WriteAt(moved + old_size, added.data(), added.size())) {
    if (entries_ > 0) PutBackEnd(moved, copied);
    return false;
  }
  // Only the record joins records_; the end records are made anew for each entry.
  records_.insert(records_.end(), added.begin(),
                  added.begin() + static_cast<std::ptrdiff_t>(added.size() - new_end.size()));
  end_ = moved;
  ++entries_;
  return true;
}

bool ZipStream::Reserve(uint64_t end) {
  const uint64_t from = end_;
  int error_number = 0;
  do {
    // The file's size must stay as it is here, since readers look for the end records at its end.
    error_number = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                               static_cast<off_t>(end - from)) == 0
                       ? 0
                       : errno;
  } while (error_number == EINTR);
  if (error_number == ENOSPC || error_number == EDQUOT || error_number == EFBIG) {
    Fail("cannot write", error_number);
    return false;
  }
  return true;
}

void ZipStream::PutBackEnd(uint64_t at, const std::vector<char>& tail) {
  // Best effort on a path that already failed: the bytes go back where they
  // were (room the file had), and the file ends after them again.
  const ssize_t put = ::pwrite(fd_, tail.data(), tail.size(), static_cast<off_t>(at));
  if (put == static_cast<ssize_t>(tail.size())) {
    (void)::ftruncate(fd_, static_cast<off_t>(at + tail.size()));
  }
}

// Comes after the last Add: on a pipe, anything added later would land behind the directory.
bool ZipStream::Finish() {
  if (!error_.empty()) return false;
  return seekable_ || WriteDirectory();
}

bool ZipStream::WriteDirectory() {
  const std::vector<char> directory_end = ZipDirectoryEnd(end_, records_.size(), entries_);
  return WriteAt(end_, records_.data(), records_.size()) &&
         WriteAt(end_ + records_.size(), directory_end.data(), directory_end.size());
}

bool ZipStream::WriteAt(uint64_t offset, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = seekable_ ? ::pwrite(fd_, bytes, size, static_cast<off_t>(offset))
                                      : ::write(fd_, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      Fail("cannot write", errno);
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  return true;
}

void ZipStream::Fail(const std::string& what, int error_number) {
  // The first error is the cause, so a later one does not replace it.
  if (!error_.empty()) return;
  error_ = what + " capture file " + name_ + ": " + ErrorText(error_number);
  error_number_ = error_number;
}

}  // namespace nkm::capture
