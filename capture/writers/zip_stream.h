// A zip archive written entry by entry as its entries come, each entry given
// already deflated (raw deflate) or to be stored, with its CRC-32 and size, so that entries can
// be compressed on other threads and nothing waits for the end. libzip cannot
// do this: it builds the whole archive when it is closed, and takes no entry
// compressed elsewhere.
//
// Offsets past 4 GiB get the Zip64 fields (one entry stays below 4 GiB). On a
// file that can seek, the file is a whole archive of the entries so far at
// every moment, so that a SIGKILL or a full disk keeps every entry that was
// whole: readers find the directory from the file's end, so the last one
// written stays there until its successor is whole. An entry is added in
// three writes: the directory so far is first copied to where the new one
// will start (past the entry's place, one write that moves the file's end),
// then the entry is written over the old copy, then its record and a new end
// record are put after the copied directory (one small write). The room for
// all of it is taken first (fallocate), so that a full disk refuses the
// entry before anything is written; where it cannot be taken ahead, a write
// that fails puts the previous end of the file back. Only a kill inside one
// of the two directory writes, which move the end by a few pages at most, can
// leave a file without a directory, and `nkm repair` rebuilds that. A signal
// that ends nkm waits for the whole entry (uncut_writes.h).
// On a pipe, a terminal or a file opened to append the directory comes once,
// at Finish.
#pragma once

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zip_records.h"

namespace nkm::capture {

class ZipStream {
 public:
  // Writes to `fd` (not owned) from its current offset; `name` is how
  // errors name the file.
  ZipStream(int fd, std::string name);

  // Adds one entry of `size` bytes whose raw-deflated form is `deflated`,
  // or with kZipStored the entry's bytes as they are. False, with the reason
  // in Error(), when the file cannot be written.
  bool Add(const std::string& entry_name, std::span<const char> deflated, uint32_t crc,
           uint64_t size, uint16_t method);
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
  bool AddInPlace(const std::vector<char>& header, std::span<const char> deflated,
                  std::vector<char> record);
  // Takes the disk room up to `end` ahead; false only when the disk has
  // none (a file system that cannot reserve is written unreserved).
  bool Reserve(uint64_t end);
  // After a write that failed at the file's end: `tail`, the file's last
  // bytes before it, back at `at`, and the file cut after them.
  void PutBackEnd(uint64_t at, const std::vector<char>& tail);
  bool WriteDirectory();
  bool WriteAt(uint64_t offset, const char* bytes, std::size_t size);
  void Fail(const std::string& what, int error_number);

  int fd_;
  std::string name_;
  bool seekable_;
  uint64_t end_;  // where the next entry starts (and the directory does)
  uint16_t dos_time_;
  uint16_t dos_date_;
  std::size_t entries_ = 0;
  std::vector<char> records_;
  std::string error_;
  int error_number_ = 0;
};

}  // namespace nkm::capture
