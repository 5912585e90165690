// NKMC_RepairSr: an sr file cut short of its zip directory given one, with
// the words nkm repair has used for what it kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "abi_guard.h"
#include "error_text.h"
#include "nkmcapture.h"
#include "zip_repair.h"

using nkm::capture_api::CopyOut;
using nkm::capture_api::Guarded;

namespace {

// Whether `output` names the file at `path` itself (a link, another name):
// writing it anew would truncate what it is to be built from.
bool SameFile(const std::string& path, const std::string& output) {
  struct stat from {};
  struct stat to {};
  // Device and inode together identify a file whatever its name. An output that does not exist yet
  // fails its stat and counts as a different file.
  return ::stat(path.c_str(), &from) == 0 && ::stat(output.c_str(), &to) == 0 &&
         from.st_dev == to.st_dev && from.st_ino == to.st_ino;
}

std::string EntriesText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " whole entry" : " whole entries");
}

int32_t Repair(const std::string& path, const std::string& asked_output, std::string& message) {
  // This descriptor serves the scan alone and is closed right after it; RepairZip is given the
  // path instead.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    message = "cannot open '" + path + "': " + nkm::capture::ErrorText(errno);
    return NKMC_ERR_OPEN;
  }
  nkm::capture::ZipScan scan;
  const bool scanned = nkm::capture::ScanZip(fd, path, scan, message);
  ::close(fd);
  if (!scanned) return NKMC_ERR_NOT_REPAIRABLE;
  if (scan.entries.empty()) {
    message = "'" + path +
              "' holds no whole zip entry from its start: nothing to rebuild a directory from, "
              "the file is left as it was";
    return NKMC_ERR_NOT_REPAIRABLE;
  }
  // From here on an empty output means repair in place, also when the caller named the input
  // itself as the output.
  const std::string output =
      asked_output.empty() || SameFile(path, asked_output) ? "" : asked_output;
  // What lies after the last whole entry: a file of 1000 bytes whose entries end at 900 loses 100.
  const uint64_t dropped = scan.file_size - scan.entries_end;
  // A file that opens is left alone only when repaired in place. With a separate output asked for,
  // that output is still written.
  if (scan.opens && output.empty()) {
    message =
        "'" + path + "' opens as it is (" + EntriesText(scan.entries.size()) + "): left as it was";
    return NKMC_OK;
  }
  if (!nkm::capture::RepairZip(path, scan, output, message)) return NKMC_ERR_WRITE;
  if (output.empty()) {
    message = "'" + path + "': a directory rebuilt for its " + EntriesText(scan.entries.size()) +
              ", the last '" + scan.entries.back().name + "'; " + std::to_string(dropped) +
              " bytes after them dropped";
  } else {
    message = "'" + output + "': the " + EntriesText(scan.entries.size()) + " of '" + path +
              "', the last '" + scan.entries.back().name + "', and their directory; " +
              std::to_string(dropped) + " bytes after them left out";
  }
  return NKMC_OK;
}

}  // namespace

extern "C" int32_t NKMC_RepairSr(const char* Path, const char* Output, char* Message, size_t Size) {
  if (Path == nullptr || (Message == nullptr && Size > 0)) return NKMC_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    std::string message;
    // A null Output is the same as an empty one: the file at Path is repaired in place.
    const int32_t result = Repair(Path, Output != nullptr ? Output : "", message);
    // The message is handed out on success as well as on failure. The return value is the result
    // code, so a message cut to Size is not reported.
    CopyOut(message, Message, Size);
    return result;
  });
}
