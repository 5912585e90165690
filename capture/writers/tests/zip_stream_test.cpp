#include "zip_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture_files.h"
#include "chunk_deflater.h"
#include "zip_entries.h"
#include "zip_repair.h"

namespace nkm::capture {
namespace {

using test::ScratchFolder;

// An entry read back from a zip file by libzip; empty when it cannot be.
std::string EntryOf(const std::string& path, const char* name) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) return "(no zip: " + std::to_string(code) + ")";
  zip_stat_t stat;
  std::string content;
  zip_file_t* file = zip_fopen(archive, name, 0);
  if (file != nullptr && zip_stat(archive, name, 0, &stat) == 0) {
    content.resize(stat.size);
    if (zip_fread(file, content.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      content = "(short read)";
    }
  }
  if (file != nullptr) zip_fclose(file);
  zip_discard(archive);
  return content;
}

TEST(ZipStream, EntriesPast4GiBGetTheZip64FieldsAndReadBack) {
  // A 60-s capture of random words at the top rate is about 6 GB. Past 4 GiB
  // of sparse lead-in (no disk used) the offsets need the Zip64 fields.
  ScratchFolder folder;
  const std::string path = folder.File("far.zip");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, off_t{9} << 29, SEEK_SET), off_t{9} << 29);
  ZipStream zip(fd, "'far.zip'");
  const std::string first(100000, 'a');
  const std::string second = "past the 32-bit offsets";
  for (const auto& [name, text] : {std::pair{"first", first}, std::pair{"second", second}}) {
    const DeflatedChunk chunk = DeflateChunk(std::vector<char>(text.begin(), text.end()));
    ASSERT_TRUE(zip.Add(name, chunk.bytes, chunk.crc, chunk.size, chunk.method)) << zip.Error();
  }
  ASSERT_TRUE(zip.Finish()) << zip.Error();
  ASSERT_EQ(::close(fd), 0);
  EXPECT_TRUE(EntryOf(path, "first") == first);
  EXPECT_EQ(EntryOf(path, "second"), second);
}

// `nkm stream --format sr -o - >> NAME.sr`: a file opened to append writes
// at its end whatever offset a write names, so the archive is written on in
// order there, onto a new file or after what a file held.
TEST(ZipStream, AFileOpenedToAppendGetsAWholeArchive) {
  for (const std::string before : {"", "bytes the file held"}) {
    ScratchFolder folder;
    const std::string path = folder.File("appended.zip");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
    ZipStream zip(fd, "'appended.zip'");
    const std::vector<std::string> texts = {"one", std::string(5000, 'b'), "three"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const DeflatedChunk chunk = DeflateChunk(std::vector<char>(texts[i].begin(), texts[i].end()));
      ASSERT_TRUE(zip.Add(std::to_string(i), chunk.bytes, chunk.crc, chunk.size, chunk.method))
          << zip.Error();
    }
    ASSERT_TRUE(zip.Finish()) << zip.Error();
    ASSERT_EQ(::close(fd), 0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(EntryOf(path, std::to_string(i).c_str()) == texts[i])
          << "entry " << i << " after \"" << before << "\"";
    }
  }
}

TEST(ZipStream, AWriteThatFailsNamesTheFile) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ZipStream zip(fd, "'/dev/full'");
  const DeflatedChunk chunk = DeflateChunk(std::vector<char>(10, 'x'));
  EXPECT_FALSE(zip.Add("x", chunk.bytes, chunk.crc, chunk.size, chunk.method));
  EXPECT_FALSE(zip.Finish());
  EXPECT_EQ(zip.Error(), "cannot write capture file '/dev/full': No space left on device");
  ::close(fd);
}

// Entries of bytes that do not compress (stored) and, every third, of bytes
// that do (deflated), of sizes between 500 and 6000, named e00 to eNN so that
// each directory record is the same size.
std::vector<std::pair<std::string, DeflatedChunk>> MixedEntries(int count) {
  std::vector<std::pair<std::string, DeflatedChunk>> entries;
  uint32_t state = 12345;
  for (int i = 0; i < count; ++i) {
    state = state * 1664525u + 1013904223u;
    std::vector<char> raw(500 + state % 5500);
    for (std::size_t at = 0; at < raw.size(); ++at) {
      state = state * 1664525u + 1013904223u;
      raw[at] = static_cast<char>(i % 3 == 2 ? at % 7 : state >> 24);
    }
    const std::string name = (i < 10 ? "e0" : "e") + std::to_string(i);
    entries.emplace_back(name, DeflateChunk(raw));
  }
  return entries;
}

// Writes `entries` to `path` in a child process whose files may not pass
// `limit` bytes: the write that would pass it ends the child (SIGXFSZ) as a
// kill would, or, with `full`, fails as on a full disk. The child's exit
// status: 0 when all were added, 1 when an Add failed; -1 when killed.
int WriteUpTo(const std::string& path,
              const std::vector<std::pair<std::string, DeflatedChunk>>& entries, off_t limit,
              bool full) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const rlimit file_size{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (fd < 0 || ::setrlimit(RLIMIT_FSIZE, &file_size) != 0) ::_exit(3);
    ::signal(SIGXFSZ, full ? SIG_IGN : SIG_DFL);
    ZipStream zip(fd, "'cut.zip'");
    for (const auto& [name, chunk] : entries) {
      if (!zip.Add(name, chunk.bytes, chunk.crc, chunk.size, chunk.method)) ::_exit(1);
    }
    ::_exit(zip.Finish() ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 4;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

off_t SizeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

// A file cut at any byte, by a kill or a full disk, opens with every entry
// whose Add had returned: each entry goes where the last directory is not,
// and the file's end moves only in the two directory writes. A kill inside
// one of those (a few pages at most) is the one cut that leaves no
// directory; the byte-exact cuts here find them too, are counted, and the
// repair gives those files their whole entries back.
TEST(ZipStream, AFileCutAtAnyByteOpensWithEveryEntryThatWasWhole) {
  constexpr int kEntries = 60;
  constexpr off_t kRecord = 46 + 3;  // a directory record of a three-letter name
  constexpr off_t kEndRecord = 22;
  const auto entries = MixedEntries(kEntries);
  ASSERT_EQ(entries[0].second.method, kZipStored);
  ASSERT_EQ(entries[2].second.method, kZipDeflated);
  ScratchFolder folder;
  const std::string path = folder.File("cut.zip");
  // Where the file ends once each entry is in, from a run that is not cut.
  std::vector<off_t> after;
  for (int i = 1; i <= kEntries; ++i) {
    const std::vector<std::pair<std::string, DeflatedChunk>> first(entries.begin(),
                                                                   entries.begin() + i);
    ASSERT_EQ(WriteUpTo(path, first, off_t{1} << 40, false), 0);
    after.push_back(SizeOf(path));
  }
  int cuts = 0;
  int in_directory_writes = 0;
  for (const bool full : {false, true}) {
    for (off_t limit = 1; limit < after.back(); limit += 307) {
      const int status = WriteUpTo(path, entries, limit, full);
      ASSERT_EQ(status, full ? 1 : -1) << "cut at " << limit;
      std::size_t whole = 0;
      bool moving_end = false;
      for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i] <= limit) whole = i + 1;
        const off_t directory = kRecord * static_cast<off_t>(i + 1) + kEndRecord;
        if (i > 0 && limit >= after[i] - directory && limit < after[i]) moving_end = true;
      }
      ++cuts;
      auto read = test::ZipEntries(test::ReadWholeFile(path));
      bool repaired = false;
      if (!full && moving_end && read.empty()) {
        // What `nkm repair` is for.
        ++in_directory_writes;
        ZipScan scan;
        std::string error;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(ScanZip(fd, path, scan, error)) << error;
        ::close(fd);
        ASSERT_TRUE(RepairZip(path, scan, "", error)) << error;
        read = test::ZipEntries(test::ReadWholeFile(path));
        // An entry whose record was being written is whole: it is kept too.
        repaired = read.size() == whole + 1;
      }
      ASSERT_EQ(read.size(), whole + (repaired ? 1 : 0))
          << "cut at " << limit << (full ? " (full)" : " (kill)");
      for (std::size_t i = 0; i < whole; ++i) {
        ASSERT_EQ(read.count(entries[i].first), 1u) << entries[i].first;
        EXPECT_EQ(read.at(entries[i].first).size(), entries[i].second.size);
        EXPECT_EQ(static_cast<uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(read.at(entries[i].first).data()),
                            static_cast<uInt>(read.at(entries[i].first).size()))),
                  entries[i].second.crc);
      }
    }
  }
  std::printf("cuts %d, without a directory (cut inside a directory write, repaired) %d\n", cuts,
              in_directory_writes);
}

}  // namespace
}  // namespace nkm::capture
