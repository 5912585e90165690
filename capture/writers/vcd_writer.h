// `vcd`: a value change dump (IEEE 1364) with one wire for each of the 32
// input lines (in0 to in31) and the two mark flags (start_mark, second_mark).
// Word n starts at time n word periods (vcd_timescale.h), and a time is
// written only for a word that changes a line, with only the lines it
// changes; the last time written is the end of the last word, so that a
// viewer shows that word's length too.
#pragma once

#include <memory>

#include "vcd_timescale.h"
#include "writer_base.h"

namespace nkm::capture {

class VcdWriter final : public FileCaptureWriter {
 public:
  // Its row's open_writer (capture_writer.h): refuses a rate it cannot time
  // before the file is made.
  static std::unique_ptr<CaptureWriter> Open(const std::string& path, const CaptureInfo& info,
                                             std::string& error);
  VcdWriter(std::unique_ptr<OutputFile> file, const VcdTimescale& timescale,
            const CaptureInfo& info);
  ~VcdWriter() override { Finish(); }

  bool Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) override;
  bool Finish() override;

 private:
  void WriteHeader(const CaptureInfo& info);

  VcdTimescale timescale_;
  uint64_t index_ = 0;
  uint64_t lines_ = 0;  // the 34 lines of the word before: data, then the flags above it
};

}  // namespace nkm::capture
