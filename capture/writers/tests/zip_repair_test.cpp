#include "zip_repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture_files.h"
#include "chunk_deflater.h"
#include "zip_entries.h"
#include "zip_stream.h"

namespace nkm::capture {
namespace {

using test::ReadWholeFile;
using test::ScratchFolder;

void WriteFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::close(fd), 0);
}

ZipScan Scan(const std::string& path) {
  ZipScan scan;
  std::string error;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(fd >= 0 && ScanZip(fd, path, scan, error)) << error;
  if (fd >= 0) ::close(fd);
  return scan;
}

// An archive as a pipe gets it, in order with its directory at the end,
// after `before` (what a file opened to append held), and where each of its
// entries ends.
std::string PipedArchive(const std::string& before, const std::vector<std::string>& texts,
                         std::vector<std::size_t>& ends, const ScratchFolder& folder) {
  const std::string path = folder.File("piped.zip");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  ZipStream zip(fd, "'piped.zip'");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const DeflatedChunk chunk = DeflateChunk(std::vector<char>(texts[i].begin(), texts[i].end()));
    EXPECT_TRUE(
        zip.Add("entry-" + std::to_string(i), chunk.bytes, chunk.crc, chunk.size, chunk.method));
    ends.push_back(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  }
  EXPECT_TRUE(zip.Finish());
  ::close(fd);
  return ReadWholeFile(path);
}

// A capture through a pipe cut at any byte (a kill, a full disk): the
// repair keeps every entry that ends before the cut, word for word, in the
// file itself or in a new one, and a file cut before its first entry's end
// is found to hold none.
// Every third entry is of bytes that do not compress, and so stored.
TEST(ZipRepair, AFileCutAtAnyByteGetsEveryWholeEntryBack) {
  ScratchFolder folder;
  std::vector<std::string> texts;
  uint32_t state = 1;
  for (int i = 0; i < 8; ++i) {
    std::string text;
    for (int j = 0; j < 700 * (i + 1); ++j) {
      state = state * 1664525u + 1013904223u;
      text += static_cast<char>(i % 3 == 1 ? state >> 24 : 'a' + (j * 7 + i * j) % 26);
    }
    texts.push_back(text);
    const uint16_t method = DeflateChunk(std::vector<char>(text.begin(), text.end())).method;
    ASSERT_EQ(method, i % 3 == 1 ? kZipStored : kZipDeflated) << i;
  }
  for (const std::string& before : {std::string(), std::string("held before")}) {
    std::vector<std::size_t> ends;
    const std::string whole = PipedArchive(before, texts, ends, folder);
    const std::string cut_path = folder.File("cut.zip");
    const std::string out_path = folder.File("out.zip");
    for (std::size_t cut = 1; cut < whole.size(); cut += 37) {
      std::size_t kept = 0;
      while (kept < ends.size() && ends[kept] <= cut) ++kept;
      WriteFile(cut_path, whole.substr(0, cut));
      const ZipScan scan = Scan(cut_path);
      ASSERT_EQ(scan.entries.size(), kept) << "cut at " << cut;
      EXPECT_FALSE(scan.opens);
      if (kept == 0) continue;
      std::string error;
      const bool in_place = cut % 2 == 0;
      ASSERT_TRUE(RepairZip(cut_path, scan, in_place ? "" : out_path, error)) << error;
      const std::string repaired = ReadWholeFile(in_place ? cut_path : out_path);
      const auto entries = test::ZipEntries(repaired);
      ASSERT_EQ(entries.size(), kept) << "cut at " << cut;
      for (std::size_t i = 0; i < kept; ++i) {
        EXPECT_TRUE(entries.at("entry-" + std::to_string(i)) == texts[i]) << i;
      }
      EXPECT_EQ(repaired.substr(0, ends[kept - 1]), whole.substr(0, ends[kept - 1]))
          << "the entries' bytes are not touched";
      EXPECT_TRUE(Scan(in_place ? cut_path : out_path).opens);
      if (!in_place) {
        EXPECT_EQ(ReadWholeFile(cut_path), whole.substr(0, cut)) << "left as it was";
      }
    }
    EXPECT_TRUE(Scan(folder.File("piped.zip")).opens) << "a whole file opens as it is";
  }
}

// Bytes that are no entry of this file's: an entry whose data do not
// inflate to its CRC ends the entries kept, as does anything not a zip.
TEST(ZipRepair, AnEntryThatDoesNotInflateToItsCrcIsNotKept) {
  ScratchFolder folder;
  std::vector<std::size_t> ends;
  std::string bytes =
      PipedArchive("", {"first entry", std::string(3000, 'q'), "third"}, ends, folder);
  bytes[ends[0] + 40] ^= 0x55;  // in the second entry's deflated bytes
  const std::string path = folder.File("flipped.zip");
  WriteFile(path, bytes);
  EXPECT_EQ(Scan(path).entries.size(), 1u);
  // A stored entry's bytes are checked against its CRC as well.
  std::string stored(3000, '\0');
  uint32_t state = 7;
  for (char& byte : stored)
    byte = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  ends.clear();
  bytes = PipedArchive("", {"first entry", stored, "third"}, ends, folder);
  WriteFile(path, bytes);
  ASSERT_EQ(Scan(path).entries.size(), 3u);
  bytes[ends[0] + 1000] ^= 0x55;
  WriteFile(path, bytes);
  EXPECT_EQ(Scan(path).entries.size(), 1u);
  WriteFile(path, "not a zip at all, nor an sr file");
  EXPECT_TRUE(Scan(path).entries.empty());
}

}  // namespace
}  // namespace nkm::capture
