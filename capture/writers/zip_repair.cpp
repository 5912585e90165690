/*
 * Finds the whole entries of a zip file and writes a fresh directory behind them. ScanZip walks
 * from local header to local header, checks each entry's bytes through DataIsWhole and stops at
 * the first that fails. RepairZip builds the directory from that scan alone and puts it at
 * entries_end, in place or in a copy, so the file must not change between the two calls. Errno
 * carries the difference between bad data and a failed read.
 */
#include "zip_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error_text.h"

namespace nkm::capture {

namespace {

constexpr std::size_t kBlock = 1 << 20;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint32_t kZip64End = 0x06064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;

uint16_t Get16(const unsigned char* at) {
  return static_cast<uint16_t>(at[0] | at[1] << 8);
}
uint32_t Get32(const unsigned char* at) {
  return Get16(at) | static_cast<uint32_t>(Get16(at + 2)) << 16;
}
uint64_t Get64(const unsigned char* at) {
  return Get32(at) | static_cast<uint64_t>(Get32(at + 4)) << 32;
}

// Reads `size` bytes at `offset`; false on an error or a short file (errno
// 0 then).
bool ReadAt(int fd, uint64_t offset, void* to, std::size_t size) {
  auto* bytes = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = 0;
      return false;
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// Whether the `compressed` bytes at `offset` inflate (or, stored, are) to
// `size` bytes of CRC `crc`. Errno is set when the file could not be read.
bool DataIsWhole(int fd, uint64_t offset, const ZipEntryInfo& entry, uint16_t method) {
  std::vector<unsigned char> in(kBlock);
  std::vector<unsigned char> out(method == kZipDeflated ? kBlock : 0);
  z_stream stream{};
  // Negative window bits mean raw deflate, with no zlib header or trailer, as zip stores it.
  if (method == kZipDeflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  uLong crc = crc32(0, nullptr, 0);
  uint64_t produced = 0;
  uint64_t left = entry.compressed;
  int status = Z_OK;
  bool ok = true;
  // A deflated entry is done when the stream says so, not when its input runs out. One cut short
  // comes round again with an empty piece, inflate can make no progress, and its status ends the
  // loop.
  while (ok && (left > 0 || (method == kZipDeflated && status != Z_STREAM_END))) {
    const std::size_t piece = static_cast<std::size_t>(std::min<uint64_t>(left, kBlock));
    if (piece > 0 && !ReadAt(fd, offset, in.data(), piece)) {
      ok = false;
      break;
    }
    offset += piece;
    left -= piece;
    if (method != kZipDeflated) {
      crc = crc32(crc, in.data(), static_cast<uInt>(piece));
      produced += piece;
      continue;
    }
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(piece);
    // One piece can inflate to more than the buffer holds, so inflate is called again as long as
    // it fills it: 2.5 MiB of output takes rounds of 1, 1 and 0.5 MiB. CRC and count are taken
    // from each round, so memory stays at two blocks whatever the entry's size.
    do {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      status = inflate(&stream, Z_NO_FLUSH);
      const std::size_t made = out.size() - stream.avail_out;
      crc = crc32(crc, out.data(), static_cast<uInt>(made));
      produced += made;
    } while (status == Z_OK && stream.avail_out == 0);
    if (status != Z_OK && status != Z_STREAM_END) ok = false;
    if (status == Z_OK && left == 0 && stream.avail_in == 0 && piece == 0) ok = false;
  }
  if (method == kZipDeflated) inflateEnd(&stream);
  // The bytes were all read, so a wrong CRC or size below must not pass for a read error in
  // ScanZip.
  if (ok) errno = 0;
  return ok && (method != kZipDeflated || status == Z_STREAM_END) && crc == entry.crc &&
         produced == entry.size;
}

// Whether the file ends in end records whose directory lists `count`
// entries and lies right before them.
bool EndsInDirectoryOf(int fd, uint64_t file_size, std::size_t count) {
  unsigned char end[kEndSize];
  if (file_size < kEndSize || !ReadAt(fd, file_size - kEndSize, end, sizeof end) ||
      Get32(end) != kZipEnd) {
    return false;
  }
  uint64_t entries = Get16(end + 10);
  uint64_t directory_size = Get32(end + 12);
  uint64_t directory_offset = Get32(end + 16);
  uint64_t records_end = file_size - kEndSize;
  unsigned char locator[kLocatorSize];
  // The Zip64 records stand right before the plain end record, and their values replace its own.
  // In a file of 1000 bytes the end is at 978, the locator at 958 and the Zip64 end at 902.
  if (file_size >= kEndSize + kLocatorSize + kZip64EndSize &&
      ReadAt(fd, file_size - kEndSize - kLocatorSize, locator, sizeof locator) &&
      Get32(locator) == kZip64Locator) {
    unsigned char far[kZip64EndSize];
    records_end = file_size - kEndSize - kLocatorSize - kZip64EndSize;
    if (Get64(locator + 8) != records_end || !ReadAt(fd, records_end, far, sizeof far) ||
        Get32(far) != kZip64End) {
      return false;
    }
    entries = Get64(far + 32);
    directory_size = Get64(far + 40);
    directory_offset = Get64(far + 48);
  }
  // The directory's start is not compared with the last whole entry's end: a stop while ZipStream
  // writes an entry in place leaves a gap between them, and that file still opens.
  return entries == count && directory_offset + directory_size == records_end;
}

bool WriteAll(int fd, const char* bytes, std::size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t put = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
    offset += static_cast<uint64_t>(put);
  }
  return true;
}

std::vector<char> DirectoryOf(const ZipScan& scan) {
  std::vector<char> directory;
  for (const ZipEntryInfo& entry : scan.entries) {
    const std::vector<char> record = ZipDirectoryRecord(entry);
    directory.insert(directory.end(), record.begin(), record.end());
  }
  // The size is taken before the end records are appended, so it counts the directory records
  // alone.
  const std::vector<char> end =
      ZipDirectoryEnd(scan.entries_end, directory.size(), scan.entries.size());
  directory.insert(directory.end(), end.begin(), end.end());
  return directory;
}

}  // namespace

bool ScanZip(int fd, const std::string& name, ZipScan& scan, std::string& error) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = "'" + name + "' is not a plain file";
    return false;
  }
  scan = ZipScan{};
  scan.file_size = static_cast<uint64_t>(status.st_size);
  // The entries start at the file's start, or after what a file opened to
  // append held before them.
  uint64_t at = 0;
  {
    std::vector<char> head(static_cast<std::size_t>(std::min<uint64_t>(scan.file_size, kBlock)));
    if (!ReadAt(fd, 0, head.data(), head.size())) {
      error = "cannot read '" + name + "': " + ErrorText(errno);
      return false;
    }
    const char signature[] = {'P', 'K', 3, 4};
    // With 512 bytes of other data in front, the walk starts at 512. When nothing is found, the
    // position is the end of head: a file of up to 1 MiB then has no room for a header, and the
    // scan succeeds with no entries.
    const auto found = std::search(head.begin(), head.end(), signature, signature + 4);
    at = static_cast<uint64_t>(found - head.begin());
  }
  for (;;) {
    unsigned char header[kZipLocalHeaderSize];
    if (at + sizeof header > scan.file_size || !ReadAt(fd, at, header, sizeof header) ||
        Get32(header) != kZipLocalHeader) {
      break;
    }
    const uint16_t flags = Get16(header + 6);
    const uint16_t method = Get16(header + 8);
    ZipEntryInfo entry;
    entry.method = method;
    entry.dos_time = Get16(header + 10);
    entry.dos_date = Get16(header + 12);
    entry.crc = Get32(header + 14);
    entry.compressed = Get32(header + 18);
    entry.size = Get32(header + 22);
    entry.offset = at;
    // The data follows the 30 fixed bytes, the name and the extra field: a header at 100 with an
    // 8-byte name and no extra field puts it at 138.
    const uint64_t data = at + sizeof header + Get16(header + 26) + Get16(header + 28);
    // Sizes after the data (flag 3) or in Zip64 fields are none of nkm's.
    if ((flags & 8) != 0 || (method != kZipDeflated && method != kZipStored) ||
        entry.compressed == 0xFFFFFFFFu || data + entry.compressed > scan.file_size) {
      break;
    }
    entry.name.resize(Get16(header + 26));
    if (!ReadAt(fd, at + sizeof header, entry.name.data(), entry.name.size())) break;
    if (!DataIsWhole(fd, data, entry, method)) {
      // A set errno fails the scan; zero means the entry is not whole, and the entries before it
      // still stand.
      if (errno != 0) {
        error = "cannot read '" + name + "': " + ErrorText(errno);
        return false;
      }
      break;
    }
    // The local header has no room for the 4-GiB sizes: each of nkm's is smaller.
    at = data + entry.compressed;
    scan.entries.push_back(std::move(entry));
    scan.entries_end = at;
  }
  // An entry written in full whose record never reached the directory makes the counts differ, so
  // the file does not count as opening and a repair takes the entry in.
  scan.opens = !scan.entries.empty() && EndsInDirectoryOf(fd, scan.file_size, scan.entries.size());
  return true;
}

bool RepairZip(const std::string& path, const ZipScan& scan, const std::string& output,
               std::string& error) {
  const std::vector<char> directory = DirectoryOf(scan);
  if (output.empty()) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The steps stop at the first failure. The cut removes what lay past the new directory: with
    // entries_end 5000 and a directory of 300 bytes, a file of 9000 ends at 5300. Left longer, it
    // would not have its end records at its end, where readers look. The fsync comes before
    // success is reported.
    const bool written =
        fd >= 0 && WriteAll(fd, directory.data(), directory.size(), scan.entries_end) &&
        ::ftruncate(fd, static_cast<off_t>(scan.entries_end + directory.size())) == 0 &&
        ::fsync(fd) == 0;
    // Kept now, as close may change errno.
    const int write_error = errno;
    if (fd >= 0 && ::close(fd) != 0 && written) {
      error = "cannot close '" + path + "': " + ErrorText(errno);
      return false;
    }
    if (!written) error = "cannot write '" + path + "': " + ErrorText(write_error);
    return written;
  }
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    error = "cannot read '" + path + "': " + ErrorText(errno);
    return false;
  }
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    error = "cannot create '" + output + "': " + ErrorText(errno);
    ::close(in);
    return false;
  }
  std::vector<char> block(kBlock);
  bool ok = true;
  std::string why;
  // Copying starts at 0, not at the first entry, so bytes in front of the archive come along and
  // the entries' offsets hold in the new file too.
  for (uint64_t at = 0; ok && at < scan.entries_end; at += block.size()) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<uint64_t>(block.size(), scan.entries_end - at));
    if (!ReadAt(in, at, block.data(), piece)) {
      why = "cannot read '" + path + "': " + ErrorText(errno);
      ok = false;
    } else if (!WriteAll(out, block.data(), piece, at)) {
      why = "cannot write '" + output + "': " + ErrorText(errno);
      ok = false;
    }
  }
  if (ok && !WriteAll(out, directory.data(), directory.size(), scan.entries_end)) {
    why = "cannot write '" + output + "': " + ErrorText(errno);
    ok = false;
  }
  ::close(in);
  // Close can report a write error that came late, so it counts as a failure, but an earlier
  // reason is kept.
  if (::close(out) != 0 && ok) {
    why = "cannot close '" + output + "': " + ErrorText(errno);
    ok = false;
  }
  if (!ok) error = why;
  return ok;
}

}  // namespace nkm::capture
