// `raw`: each word as two little-endian 32-bit words, the data word then its
// time-mark word, nothing before or after; numpy reads it with
// numpy.fromfile(path, dtype=[("data", "<u4"), ("mark", "<u4")]).
//
// Modules recorded in step go into the one file as frames: word i of every
// module in the capture's order of modules, 8 bytes each, then word i + 1,
// so that .reshape(-1, modules) gives module m's words in column m. One
// file, not a file a module: everything that handles a capture file (split
// and numbered files, a triggered capture's windows and their index beside
// it, standard output, a pipe, a full disk's error) takes it as it takes
// one module's, and a file cut short holds every module up to the same
// word (and at most part of one frame after it), where files of their own
// could each end at another.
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
