// `sr`: a sigrok session file (format version 2): a zip of `version`,
// `metadata` and the logic data in entries logic-1-1, logic-1-2, ... of 2^20
// samples each. A sample is 5 bytes for 34 channels: the data word
// little-endian (in0 to in31), then a byte whose bit 0 is the start mark and
// bit 1 the second mark.
//
// libzip writes an archive only when it is closed, so the samples gather in
// an unnamed scratch file beside the capture file (memory stays at one chunk)
// and Finish builds the zip from it. libzip then renames a file of its own
// onto the path, which would put a plain file in the place of a device or a
// pipe: standard output and any path that is not a plain file get a zip built
// in the temporary folder and then copied.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "output_file.h"

namespace nkm::capture {

class SigrokWriter final : public CaptureWriter {
 public:
  // Null, and a one-line reason in `error`, when the file or its scratch
  // file cannot be created.
  static std::unique_ptr<SigrokWriter> Open(const std::string& path, const CaptureInfo& info,
                                            std::string& error);
  ~SigrokWriter() override;

  bool Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) override;
  bool Finish() override;
  const std::string& Error() const override { return error_; }

  static constexpr std::size_t kSampleBytes = 5;
  static constexpr std::size_t kChunkSamples = 1 << 20;

  struct Chunk {
    uint64_t offset;
    uint64_t size;
  };

 private:
  SigrokWriter(std::string path, std::string zip_path, std::unique_ptr<OutputFile> copy_to,
               int scratch_fd, std::string metadata);
  bool WriteChunk();
  bool BuildZip();
  bool CopyZip();
  void Fail(const std::string& message);

  std::string path_;                     // what the caller named; "-" is standard output
  std::string zip_path_;                 // where libzip writes
  std::unique_ptr<OutputFile> copy_to_;  // where the zip is copied; null when built in place
  int scratch_fd_;
  std::string metadata_;
  std::vector<char> chunk_;
  std::vector<Chunk> chunks_;
  uint64_t scratch_size_ = 0;
  bool finished_ = false;
  std::string error_;
};

}  // namespace nkm::capture
