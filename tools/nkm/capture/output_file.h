// A capture file opened for writing through a large buffer of its own, so that
// the writers format straight into memory and the system sees few big writes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace nkm::capture {

class OutputFile {
 public:
  // Creates or truncates the file at `path`; "-" is standard output. Null and
  // a one-line reason in `error` when the file cannot be created.
  static std::unique_ptr<OutputFile> Open(const std::string& path, std::string& error);

  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Room for at least `size` bytes (at most kBufferSize) at the end of the
  // buffer, writing out what it holds first when it is short of room. Null
  // after a write error.
  char* Reserve(std::size_t size);
  // Takes `size` bytes formatted at the last Reserve's pointer.
  void Commit(std::size_t size) { used_ += size; }
  // Bytes free at the end of the buffer.
  std::size_t Available() const { return kBufferSize - used_; }

  bool Write(const void* bytes, std::size_t size);
  // Writes out the buffer and closes the file (standard output stays open).
  bool Close();

  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }

  static constexpr std::size_t kBufferSize = 1 << 20;

 private:
  OutputFile(int fd, std::string path);
  bool Flush();
  void Fail(const char* what, int error_number);

  int fd_;
  std::string path_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::string error_;
};

}  // namespace nkm::capture
