// `raw`: each word as two little-endian 32-bit words, the data word then its
// time-mark word, nothing before or after; numpy reads it with
// numpy.fromfile(path, dtype=[("data", "<u4"), ("mark", "<u4")]).
//
// Modules recorded in step into a named file go to a file a module and an
// index (raw_module_files.h). To standard output or a device, one stream,
// they go as frames: word i of every module in the capture's order of
// modules, 8 bytes each, then word i + 1, so that .reshape(-1, modules)
// gives module m's words in column m.
#pragma once

#include <memory>

#include "writer_base.h"

namespace nkm::capture {

class RawWriter final : public FileCaptureWriter {
 public:
  // Its row's open_writer (capture_writer.h).
  static std::unique_ptr<CaptureWriter> Open(const std::string& path, const CaptureInfo& info,
                                             std::string& error);
  RawWriter(std::unique_ptr<OutputFile> file, std::size_t modules)
      : FileCaptureWriter(std::move(file), modules) {}
  ~RawWriter() override { CloseFile(); }

  using CaptureWriter::Append;
  bool Append(const Frames& frames) override;
  bool Finish() override { return CloseFile(); }
};

}  // namespace nkm::capture
