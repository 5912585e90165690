#include "net/port_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

namespace nkm::server {

namespace {

// The failed step and the system's reason; errno is taken first, before
// building the text can change it.
std::string Reason(const char* step, const std::string& path) {
  const int number = errno;
  return step + path + ": " + std::generic_category().message(number);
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

std::unique_ptr<PortFile> PortFile::Prepare(const std::string& path, std::string& error) {
  std::string pending_path = path + ".XXXXXX";
  std::vector<char> name(pending_path.begin(), pending_path.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = Reason("cannot create a file beside ", path);
    return nullptr;
  }
  // mkostemp makes it 0600; whoever may read the folder may read the port.
  if (::fchmod(fd, 0644) != 0) {
    error = Reason("cannot set the mode of ", name.data());
    ::close(fd);
    ::unlink(name.data());
    return nullptr;
  }
  return std::unique_ptr<PortFile>(new PortFile(path, name.data(), fd));
}

PortFile::PortFile(std::string path, std::string pending_path, int fd)
    : path_(std::move(path)), pending_path_(std::move(pending_path)), fd_(fd) {}

PortFile::~PortFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!pending_path_.empty()) ::unlink(pending_path_.c_str());
}

bool PortFile::Publish(uint16_t port, std::string& error) {
  bool ok = WriteAll(fd_, std::to_string(port) + "\n");
  if (!ok) error = Reason("cannot write ", pending_path_);
  const int closed = ::close(fd_);
  fd_ = -1;
  if (ok && closed != 0) {
    error = Reason("cannot write ", pending_path_);
    ok = false;
  }
  if (ok && ::rename(pending_path_.c_str(), path_.c_str()) != 0) {
    error = Reason("cannot rename the written file to ", path_);
    ok = false;
  }
  if (ok) {
    pending_path_.clear();
    published_ = true;
  }
  return ok;
}

void PortFile::Withdraw() {
  if (published_) ::unlink(path_.c_str());
  published_ = false;
}

}  // namespace nkm::server
