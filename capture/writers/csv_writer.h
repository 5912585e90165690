// `csv`: a header line, then one line a word: its index from 0, the data word
// and the time-mark word in hex (0x and eight digits), then the mark word's
// check counter in decimal and its start-mark and second-mark flags as 0 or 1.
// Modules recorded in step share the line and its index, each module's five
// columns after the one before, named by slot: index,s3.data,s3.mark,...
#pragma once

#include <memory>

#include "writer_base.h"

namespace nkm::capture {

class CsvWriter final : public FileCaptureWriter {
 public:
  // Its row's open_writer (capture_writer.h).
  static std::unique_ptr<CaptureWriter> Open(const std::string& path, const CaptureInfo& info,
                                             std::string& error);
  CsvWriter(std::unique_ptr<OutputFile> file, const CaptureInfo& info);
  ~CsvWriter() override { Finish(); }

  using CaptureWriter::Append;
  bool Append(const Frames& frames) override;
  bool Finish() override { return CloseFile(); }

  static constexpr const char* kHeader = "index,data,mark,counter,start_mark,second_mark\n";
  // The header line of a capture of `info`'s modules: kHeader for one.
  static std::string Header(const CaptureInfo& info);

 private:
  uint64_t index_ = 0;
};

}  // namespace nkm::capture
