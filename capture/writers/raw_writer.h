// `raw`: each word as two little-endian 32-bit words, the data word then its
// time-mark word, nothing before or after; numpy reads it with
// numpy.fromfile(path, dtype=[("data", "<u4"), ("mark", "<u4")]).
#pragma once

#include <memory>

#include "writer_base.h"

namespace nkm::capture {

class RawWriter final : public FileCaptureWriter {
 public:
  // Its row's open_writer (capture_writer.h).
  static std::unique_ptr<CaptureWriter> Open(const std::string& path, const CaptureInfo& info,
                                             std::string& error);
  explicit RawWriter(std::unique_ptr<OutputFile> file) : FileCaptureWriter(std::move(file)) {}
  ~RawWriter() override { CloseFile(); }

  bool Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) override;
  bool Finish() override { return CloseFile(); }
};

}  // namespace nkm::capture
