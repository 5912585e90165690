// The file that tells scripts and tests which port the server listens on:
// with --port 0 the system picks it, and a file is read the same way from a
// shell, a test fixture or Python, with no start-up line to parse.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace nkm::server {

class PortFile {
 public:
  // Makes the file the port is written into, beside `path` so that the
  // rename onto it stays on one file system and is atomic. Made before the
  // server listens, so that a folder that is not there stops the start
  // before anyone is told of it. Null, with `error` saying why, on failure.
  static std::unique_ptr<PortFile> Prepare(const std::string& path, std::string& error);
  ~PortFile();
  PortFile(const PortFile&) = delete;
  PortFile& operator=(const PortFile&) = delete;

  // Writes the port in decimal and a newline and renames the file onto the
  // path: a reader that sees the path sees all of it. False, with `error`
  // saying why, when any step fails; nothing is left beside the path then.
  bool Publish(uint16_t port, std::string& error);
  // Removes the published file: a port file left behind would name a port
  // nothing listens on any more. A file another server has since put at the
  // path (one --port-file given to two) is its own and stays.
  void Withdraw();

 private:
  PortFile(std::string path, std::string pending_path, int fd);
  bool StillOurs() const;

  std::string path_;
  std::string pending_path_;  // empty once renamed onto path_
  int fd_;
  bool published_ = false;
  // What was published, to know the file at the path is still this one.
  std::string text_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace nkm::server
