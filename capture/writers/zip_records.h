// The records of a zip archive as nkm writes them: a local header before
// each entry's deflated (or stored) bytes, a central-directory record for each entry,
// and the end records after the directory (with the Zip64 ones where an
// offset or the count passes the 32- or 16-bit fields). Shared by the
// writer that builds an archive as its entries come and by `nkm repair`,
// which rebuilds a directory from the local headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nkm::capture {

inline constexpr uint32_t kZipLocalHeader = 0x04034b50;
inline constexpr uint32_t kZipCentralHeader = 0x02014b50;
inline constexpr uint32_t kZipEnd = 0x06054b50;
inline constexpr uint16_t kZipStored = 0;
inline constexpr uint16_t kZipDeflated = 8;
// The local header's size before its name.
inline constexpr std::size_t kZipLocalHeaderSize = 30;

struct ZipEntryInfo {
  std::string name;
  uint16_t method = kZipDeflated;  // or kZipStored: the bytes as they are
  uint32_t crc = 0;
  uint64_t compressed = 0;  // below 4 GiB: local headers carry no Zip64 fields
  uint64_t size = 0;
  uint64_t offset = 0;  // of the local header
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
};

std::vector<char> ZipLocalHeader(const ZipEntryInfo& entry);
std::vector<char> ZipDirectoryRecord(const ZipEntryInfo& entry);
// The end records of a directory of `size` bytes and `count` records that
// starts at `offset`, to be written right after it.
std::vector<char> ZipDirectoryEnd(uint64_t offset, uint64_t size, uint64_t count);

}  // namespace nkm::capture
