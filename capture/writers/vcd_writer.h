// `vcd`: a value change dump (IEEE 1364) with one wire for each of the 32
// input lines (in0 to in31) and the two mark flags (start_mark, second_mark).
// Word n starts at time n word periods (vcd_timescale.h), and a time is
// written only for a word that changes a line, with only the lines it
// changes; the last time written is the end of the last word, so that a
// viewer shows that word's length too.
//
// Modules recorded in step are wires s4.in0 ... s4.second_mark side by side
// in the one scope, not a scope a module: sigrok-cli's vcd input drops the
// scopes and would show each module's in0 as one more in0, and GTKWave shows
// these names whole (as the escaped \s4.in0). Past 94 wires, the printable
// characters, a wire's code takes two characters.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

  using CaptureWriter::Append;
  bool Append(const Frames& frames) override;
  bool Finish() override;

 private:
  void WriteHeader(const CaptureInfo& info);
  bool AppendOneModule(std::span<const uint32_t> data, std::span<const uint32_t> marks);
  // Several modules' words, each wire's code kWidth characters.
  template <std::size_t kWidth>
  bool AppendWords(const Frames& frames);
  // Writes each line of module `module` that `changed` marks, as `lines` has it.
  template <std::size_t kWidth>
  char* PutChanges(char* to, std::size_t module, uint64_t changed, uint64_t lines) const;

  VcdTimescale timescale_;
  std::size_t code_width_;  // characters in a wire's code
  std::string codes_;       // the wires' codes, module by module, code_width_ each
  uint64_t index_ = 0;
  // Each module's 34 lines of the word before: data, then the flags above it.
  std::vector<uint64_t> lines_;
};

}  // namespace nkm::capture
