/*
 * Builds the byte records of a zip archive in memory and leaves the writing to its callers. The
 * Put helpers append field after field, low byte first, so the order of the calls is the record's
 * layout. An offset or count too big for its field is replaced there by all ones, and its real
 * value goes into a Zip64 field.
 */
#include "zip_records.h"

#include <limits>

namespace nkm::capture {

namespace {

constexpr uint32_t kZip64End = 0x06064b50;
constexpr uint32_t kZip64Locator = 0x07064b50;
constexpr uint16_t kVersionPlain = 20;
constexpr uint16_t kVersionZip64 = 45;
constexpr uint16_t kZip64ExtraTag = 0x0001;
constexpr uint32_t kNo32 = std::numeric_limits<uint32_t>::max();
constexpr uint16_t kNo16 = std::numeric_limits<uint16_t>::max();

void Put16(std::vector<char>& to, uint16_t value) {
  to.push_back(static_cast<char>(value));
  to.push_back(static_cast<char>(value >> 8));
}
void Put32(std::vector<char>& to, uint32_t value) {
  // Low half first: 0x04034b50 comes out as the bytes 50 4b 03 04.
  Put16(to, static_cast<uint16_t>(value));
  Put16(to, static_cast<uint16_t>(value >> 16));
}
void Put64(std::vector<char>& to, uint64_t value) {
  Put32(to, static_cast<uint32_t>(value));
  Put32(to, static_cast<uint32_t>(value >> 32));
}
uint32_t Clamp32(uint64_t value) {
  // All ones marks a value kept elsewhere, so 0xFFFFFFFF itself already counts as too big.
  return value >= kNo32 ? kNo32 : static_cast<uint32_t>(value);
}

}  // namespace

std::vector<char> ZipLocalHeader(const ZipEntryInfo& entry) {
  std::vector<char> header;
  Put32(header, kZipLocalHeader);
  Put16(header, kVersionPlain);
  Put16(header, 0);  // no flags: sizes and CRC are in this header
  Put16(header, entry.method);
  Put16(header, entry.dos_time);
  Put16(header, entry.dos_date);
  Put32(header, entry.crc);
  Put32(header, static_cast<uint32_t>(entry.compressed));
  Put32(header, static_cast<uint32_t>(entry.size));
  Put16(header, static_cast<uint16_t>(entry.name.size()));
  Put16(header, 0);
  header.insert(header.end(), entry.name.begin(), entry.name.end());
  return header;
}

std::vector<char> ZipDirectoryRecord(const ZipEntryInfo& entry) {
  std::vector<char> out;
  const bool far = entry.offset >= kNo32;
  Put32(out, kZipCentralHeader);
  // The shift binds first: 45 | 0x300 is 0x032D, with the host system in the high byte.
  Put16(out, kVersionZip64 | 3 << 8);  // made on Unix
  Put16(out, far ? kVersionZip64 : kVersionPlain);
  Put16(out, 0);
  Put16(out, entry.method);
  Put16(out, entry.dos_time);
  Put16(out, entry.dos_date);
  Put32(out, entry.crc);
  Put32(out, static_cast<uint32_t>(entry.compressed));
  Put32(out, static_cast<uint32_t>(entry.size));
  Put16(out, static_cast<uint16_t>(entry.name.size()));
  // Tag, length and the 8-byte offset: 2 + 2 + 8.
  Put16(out, far ? 12 : 0);  // extra field
  Put16(out, 0);             // comment
  Put16(out, 0);             // disk
  Put16(out, 0);             // internal attributes
  // The Unix mode sits in the upper half: a regular file, rw-r--r--.
  Put32(out, 0100644u << 16);
  Put32(out, Clamp32(entry.offset));
  out.insert(out.end(), entry.name.begin(), entry.name.end());
  if (far) {
    Put16(out, kZip64ExtraTag);
    Put16(out, 8);
    Put64(out, entry.offset);
  }
  return out;
}

std::vector<char> ZipDirectoryEnd(uint64_t directory_offset, uint64_t directory_size,
                                  uint64_t count) {
  std::vector<char> out;
  if (directory_offset >= kNo32 || count >= kNo16) {
    // The Zip64 end record comes right after the directory, and the locator below points back to
    // it.
    const uint64_t zip64_end = directory_offset + directory_size;
    Put32(out, kZip64End);
    // 56 bytes in all, less 4 for the signature and 8 for this field.
    Put64(out, 44);  // the record's size after this field
    Put16(out, kVersionZip64 | 3 << 8);
    Put16(out, kVersionZip64);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, directory_size);
    Put64(out, directory_offset);
    Put32(out, kZip64Locator);
    Put32(out, 0);
    Put64(out, zip64_end);
    Put32(out, 1);
  }
  Put32(out, kZipEnd);
  Put16(out, 0);
  Put16(out, 0);
  // 65534 is the last count that fits; 65535 would read as the marker.
  Put16(out, count >= kNo16 ? kNo16 : static_cast<uint16_t>(count));
  Put16(out, count >= kNo16 ? kNo16 : static_cast<uint16_t>(count));
  Put32(out, Clamp32(directory_size));
  Put32(out, Clamp32(directory_offset));
  // With no archive comment the record is 22 bytes long, so EndsInDirectoryOf can look for it at
  // that distance from the file's end.
  Put16(out, 0);
  return out;
}

}  // namespace nkm::capture
