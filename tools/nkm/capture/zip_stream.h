// A zip archive written entry by entry as its entries come, each entry given
// already deflated (raw deflate) with its CRC-32 and size, so that entries can
// be compressed on other threads and nothing waits for the end. libzip cannot
// do this: it builds the whole archive when it is closed, and takes no entry
// compressed elsewhere.
//
// Offsets past 4 GiB get the Zip64 fields (one entry stays below 4 GiB). On a
// file that can seek, the central directory is written after every entry, so
// that the file is a whole archive of the entries so far between entries; the
// next entry overwrites it. A signal that ends nkm waits for an entry and its
// directory (uncut_writes.h); a SIGKILL during them leaves no directory.
// On a pipe, a terminal or a file opened to append the directory comes once,
// at Finish.
#pragma once

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nkm::capture {

class ZipStream {
 public:
  // Writes to `fd` (not owned) from its current offset; `name` is how
  // errors name the file.
  ZipStream(int fd, std::string name);

  // Adds one entry of `size` bytes whose raw-deflated form is `deflated`.
  // False, with the reason in Error(), when the file cannot be written.
  bool Add(const std::string& entry_name, std::span<const char> deflated, uint32_t crc,
           uint64_t size);
  // Writes the central directory (where it is not there already).
  bool Finish();

  const std::string& Error() const { return error_; }
  // Whether the error is a pipe's reader going away.
  bool ReaderGone() const { return error_number_ == EPIPE; }
  // Entries the archive holds so far.
  std::size_t Entries() const { return entries_; }

 private:
  // The central directory's records so far, then its end records: the
  // records grow by one an entry, so rewriting the directory after each
  // entry costs one write of it, not its building again.
  void AddDirectoryRecord(const std::string& entry_name, uint32_t crc, uint64_t compressed,
                          uint64_t size, uint64_t offset);
  std::vector<char> DirectoryEnd() const;
  bool WriteDirectory();
  bool WriteAt(uint64_t offset, const char* bytes, std::size_t size);
  void Fail(const std::string& what, int error_number);

  int fd_;
  std::string name_;
  bool seekable_;
  uint64_t end_;  // where the next entry starts
  uint16_t dos_time_;
  uint16_t dos_date_;
  std::size_t entries_ = 0;
  std::vector<char> records_;
  std::string error_;
  int error_number_ = 0;
};

}  // namespace nkm::capture
