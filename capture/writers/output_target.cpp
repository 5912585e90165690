#include "output_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error_text.h"

namespace nkm::capture {

bool IsStreamOrDevice(const std::string& path) {
  if (path == "-") return true;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) || S_ISFIFO(info.st_mode) ||
         S_ISSOCK(info.st_mode);
}

bool CanCreateFile(const std::string& path, std::string& error) {
  // An existing file is opened without O_TRUNC: the trial must not empty a
  // file that the capture may never reach.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  const bool made = fd >= 0;
  if (!made && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create capture file '" + path + "': " + ErrorText(errno);
    return false;
  }
  ::close(fd);
  if (made && ::unlink(path.c_str()) != 0) {
    error = "cannot remove the trial file '" + path + "': " + ErrorText(errno);
    return false;
  }
  return true;
}

}  // namespace nkm::capture
