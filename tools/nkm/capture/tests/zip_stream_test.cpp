#include "zip_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <string>

#include "capture_files.h"
#include "chunk_deflater.h"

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
    ASSERT_TRUE(zip.Add(name, chunk.bytes, chunk.crc, chunk.size)) << zip.Error();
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
      ASSERT_TRUE(zip.Add(std::to_string(i), chunk.bytes, chunk.crc, chunk.size)) << zip.Error();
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
  EXPECT_FALSE(zip.Add("x", chunk.bytes, chunk.crc, chunk.size));
  EXPECT_FALSE(zip.Finish());
  EXPECT_EQ(zip.Error(), "cannot write capture file '/dev/full': No space left on device");
  ::close(fd);
}

}  // namespace
}  // namespace nkm::capture
