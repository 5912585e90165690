// A zip file nkm wrote, given a directory again when it has none: a capture
// written to a pipe or a file opened to append gets its directory only at
// its end, and a kill inside a directory's own write can cut one short. The
// local headers carry each entry's name, CRC and sizes, so the directory is
// rebuilt from them: every entry from the first that is whole (its bytes all
// there and inflating to its CRC and size) is kept, in order, up to the first
// that is not; what follows it is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zip_records.h"

namespace nkm::capture {

struct ZipScan {
  std::vector<ZipEntryInfo> entries;  // the whole ones, from the first on
  uint64_t entries_end = 0;           // where the last of them ends
  uint64_t file_size = 0;
  // The file ends in a directory of just these entries: it opens as it is.
  bool opens = false;
};

// Scans the file open at `fd`; false, with a one-line reason naming `name`
// in `error`, when it cannot be read.
bool ScanZip(int fd, const std::string& name, ZipScan& scan, std::string& error);

// Writes a directory of `scan`'s entries after them: into the file itself,
// cut after it, when `output` is empty, else into a new file `output` that
// gets the entries' bytes first. False, with the reason in `error`.
bool RepairZip(const std::string& path, const ZipScan& scan, const std::string& output,
               std::string& error);

}  // namespace nkm::capture
