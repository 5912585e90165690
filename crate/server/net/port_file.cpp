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
  text_ = std::to_string(port) + "\n";
  bool ok = WriteAll(fd_, text_);
  if (!ok) error = Reason("cannot write ", pending_path_);
  struct stat written {};
  if (ok && ::fstat(fd_, &written) != 0) {
    error = Reason("cannot read back ", pending_path_);
    ok = false;
  }
  device_ = written.st_dev;
  inode_ = written.st_ino;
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

// The same file, and still the same text: a file of another server renamed
// onto the path since has another inode, and one that reused this inode
// number after it went holds another port.
bool PortFile::StillOurs() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat now {};
  bool same = ::fstat(fd, &now) == 0 && now.st_dev == device_ && now.st_ino == inode_ &&
              S_ISREG(now.st_mode) && static_cast<std::size_t>(now.st_size) == text_.size();
  if (same) {
    std::string read(text_.size(), '\0');
    std::size_t done = 0;
    while (done < read.size()) {
      const ssize_t n = ::read(fd, read.data() + done, read.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    same = done == read.size() && read == text_;
  }
  ::close(fd);
  return same;
}

void PortFile::Withdraw() {
  if (published_ && StillOurs()) ::unlink(path_.c_str());
  published_ = false;
}

}  // namespace nkm::server
