// A capture file opened for writing through a large buffer of its own, so that
// the writers format straight into memory and the system sees few big writes.
// At each packet's end the buffer goes out to a pipe, a terminal or a device
// at once, so that a reader sees each packet as it comes; to a plain file at
// most every 100 ms, so that `tail -f` follows it and a crash loses at most
// that much without slowing the fastest stream with small writes.
#pragma once

#include <cerrno>
#include <chrono>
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
  // A packet's words are all in: writes the buffer out if it is due. False
  // after a write error.
  bool EndPacket();
  // Writes out the buffer and closes the file (standard output stays open).
  bool Close();

  bool Failed() const { return !error_.empty(); }
  const std::string& Error() const { return error_; }
  // The error was a pipe's reader going away (EPIPE).
  bool ReaderGone() const { return error_number_ == EPIPE; }

  static constexpr std::size_t kBufferSize = 1 << 20;
  static constexpr std::chrono::milliseconds kPlainFileFlushEvery{100};

 private:
  using Clock = std::chrono::steady_clock;
  OutputFile(int fd, std::string path);
  bool Flush();
  void Fail(const char* what, int error_number);

  int fd_;
  std::string path_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  bool plain_file_;  // written out every kPlainFileFlushEvery, not every packet
  Clock::time_point written_at_ = Clock::now();
  std::string error_;
  int error_number_ = 0;
};

}  // namespace nkm::capture
