#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "commands.h"
#include "error_text.h"
#include "exit_codes.h"
#include "standard_output.h"
#include "tool_error.h"
#include "zip_repair.h"

namespace nkm::tool {

namespace {

// Whether `output` names the file at `path` itself (a link, another name):
// writing it anew would truncate what it is to be built from.
bool SameFile(const std::string& path, const std::string& output) {
  struct stat from {};
  struct stat to {};
  return ::stat(path.c_str(), &from) == 0 && ::stat(output.c_str(), &to) == 0 &&
         from.st_dev == to.st_dev && from.st_ino == to.st_ino;
}

std::string EntriesText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " whole entry" : " whole entries");
}

}  // namespace

int RunRepair(const RepairOptions& options) {
  const std::string& path = options.file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw ToolError(kExitUsage, "cannot open '" + path + "': " + capture::ErrorText(errno));
  }
  capture::ZipScan scan;
  std::string error;
  const bool scanned = capture::ScanZip(fd, path, scan, error);
  ::close(fd);
  if (!scanned) throw ToolError(kExitUsage, error);
  if (scan.entries.empty()) {
    throw ToolError(kExitUsage, "'" + path +
                                    "' holds no whole zip entry from its start: nothing to "
                                    "rebuild a directory from, the file is left as it was");
  }
  const std::string output =
      options.output.empty() || SameFile(path, options.output) ? "" : options.output;
  const uint64_t dropped = scan.file_size - scan.entries_end;
  if (scan.opens && output.empty()) {
    WriteOut("'" + path + "' opens as it is (" + EntriesText(scan.entries.size()) +
             "): left as it was\n");
    return kExitOk;
  }
  if (!capture::RepairZip(path, scan, output, error)) throw ToolError(kExitUsage, error);
  if (output.empty()) {
    WriteOut("'" + path + "': a directory rebuilt for its " + EntriesText(scan.entries.size()) +
             ", the last '" + scan.entries.back().name + "'; " + std::to_string(dropped) +
             " bytes after them dropped\n");
  } else {
    WriteOut("'" + output + "': the " + EntriesText(scan.entries.size()) + " of '" + path +
             "', the last '" + scan.entries.back().name + "', and their directory; " +
             std::to_string(dropped) + " bytes after them left out\n");
  }
  return kExitOk;
}

}  // namespace nkm::tool
