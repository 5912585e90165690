#include "net/port_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nkm::server {

namespace {

// The failed step and the system's reason; errno is taken first, before
// building the text can change it.
std::string Reason(const char* step, const std::string& path) {
  const int number = errno;
  return step + path + ": " + std::strerror(number);
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = EIO;  // so that the reason is not a stale one
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool WritePortFile(const std::string& path, uint16_t port, std::string& error) {
  // Beside the file, so that the rename stays on one file system and is atomic.
  std::string pending_path = path + ".XXXXXX";
  std::vector<char> name(pending_path.begin(), pending_path.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Reason("cannot create a file beside ", path);
    return false;
  }
  pending_path = name.data();
  bool ok = true;
  // mkostemp makes it 0600; whoever may read the folder may read the port.
  if (::fchmod(fd, 0644) != 0) {
    error = Reason("cannot set the mode of ", pending_path);
    ok = false;
  } else if (!WriteAll(fd, std::to_string(port) + "\n")) {
    error = Reason("cannot write ", pending_path);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    error = Reason("cannot write ", pending_path);
    ok = false;
  }
  if (ok && ::rename(pending_path.c_str(), path.c_str()) != 0) {
    error = Reason("cannot rename the written file to ", path);
    ok = false;
  }
  if (!ok) ::unlink(pending_path.c_str());
  return ok;
}

}  // namespace nkm::server
