// `raw` of modules recorded in step into a named file: one raw file a
// module, NAME-s03.raw, NAME-s04.raw, ..., each byte for byte a one-module
// raw capture that every raw reader takes, word i of each the same instant;
// and at NAME itself a small JSON index that names them in the capture's
// order, with the rate and the crate.
//
// A file a module, as one writer cannot keep up: 16 modules at the top rate
// are 2.56 GB/s, more than one thread writes into a tmpfs (about 1.9 GB/s
// here), where threads writing files of their own scale with their number.
// Each module's words are handed to a thread of its own, which copies them
// and writes them while the session receives the next packet; an Append
// waits only for the copies. Standard output and devices, which are one
// stream, get the frames interleaved in one file instead (raw_writer.h).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_writer.h"

namespace nkm::capture {

// The module files of a capture at `path`: "run.raw", slot 3 -> "run-s03.raw".
std::string ModuleFilePath(const std::string& path, int slot);
// Every file of a raw capture at `path`: the index and the module files
// when `info` has modules in step, else `path`.
std::vector<std::string> RawFilesOf(const std::string& path, const CaptureInfo& info);

class RawModuleFiles final : public CaptureWriter {
 public:
  // Opens every module's file and writes the index. Null, and a one-line
  // reason naming the file, when one cannot be made (the files already made
  // are removed again).
  static std::unique_ptr<CaptureWriter> Open(const std::string& path, const CaptureInfo& info,
                                             std::string& error);
  ~RawModuleFiles() override;
  RawModuleFiles(const RawModuleFiles&) = delete;
  RawModuleFiles& operator=(const RawModuleFiles&) = delete;

  bool Append(const Frames& frames) override;
  bool Finish() override;
  const std::string& Error() const override { return error_; }

 private:
  // One module's file and the thread that writes it.
  struct Module {
    std::unique_ptr<CaptureWriter> file;
    std::vector<uint32_t> data;  // the words copied, until written
    std::vector<uint32_t> marks;
    std::span<const uint32_t> from_data;  // the words to copy, during an Append
    std::span<const uint32_t> from_marks;
    bool copy = false;   // words handed over, not copied yet
    bool write = false;  // words copied, not written yet
    std::string error;
    std::thread thread;
  };

  RawModuleFiles(std::string path, CaptureInfo info)
      : path_(std::move(path)), info_(std::move(info)) {}
  void Run(Module& module);
  // Waits until every module's thread wrote what it was given; the first
  // error kept.
  bool WaitForWrites();
  bool WriteIndex(std::string& error) const;
  void StopThreads();

  std::string path_;
  CaptureInfo info_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::mutex mutex_;  // guards each module's copy, write and error, and stopping_
  std::condition_variable changed_;
  bool stopping_ = false;
  bool finished_ = false;
  std::string error_;
};

}  // namespace nkm::capture
