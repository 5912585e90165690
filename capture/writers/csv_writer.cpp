/*
 * Writes captured words as CSV text, formatted straight into room reserved in the output file. The
 * constructor puts out the header, then each Append reserves the longest possible line per word,
 * lets PutModule fill in each module's columns and commits only the bytes used. The line index is
 * kept between calls, so it runs on from packet to packet.
 */
#include "csv_writer.h"

#include <charconv>
#include <string>

#include <nkm7api.h>

namespace nkm::capture {

namespace {

// The longest line: a 20-digit index, then for each module two hex words, a
// 7-digit counter and two flags.
constexpr std::size_t kMaxIndex = 20;
// Two commas with ten-character hex words, a comma with the counter, then two comma-and-flag
// pairs: 34 bytes. One module's line thus needs at most 20 + 34 + 1 = 55.
constexpr std::size_t kMaxModule = 1 + 10 + 1 + 10 + 1 + 7 + 4;

char* PutHex(char* to, uint32_t word) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  to[0] = '0';
  to[1] = 'x';
  // Highest digit first: the shift falls from 28 to 0, so 0x1234ABCD starts with 1 and ends with
  // D.
  for (int i = 0; i < 8; ++i) to[2 + i] = kDigits[(word >> (28 - 4 * i)) & 0xF];
  return to + 10;
}

char* PutModule(char* to, uint32_t data, uint32_t mark) {
  *to++ = ',';
  to = PutHex(to, data);
  *to++ = ',';
  to = PutHex(to, mark);
  *to++ = ',';
  // The masked counter must fit seven digits, the room counted in kMaxModule. No terminator is
  // written, so the next comma follows directly.
  to = std::to_chars(to, to + 7, mark & NKM7_MARK_COUNTER_MASK).ptr;
  *to++ = ',';
  *to++ = (mark & NKM7_MARK_START_FLAG) ? '1' : '0';
  *to++ = ',';
  *to++ = (mark & NKM7_MARK_SECOND_FLAG) ? '1' : '0';
  return to;
}

}  // namespace

std::string CsvWriter::Header(const CaptureInfo& info) {
  if (info.slots.empty()) return kHeader;
  std::string header = "index";
  for (int slot : info.slots) {
    // Same column order as PutModule writes; change both together.
    for (const char* column : {"data", "mark", "counter", "start_mark", "second_mark"}) {
      header += ",s";
      header += std::to_string(slot);
      header += '.';
      header += column;
    }
  }
  return header + "\n";
}

std::unique_ptr<CaptureWriter> CsvWriter::Open(const std::string& path, const CaptureInfo& info,
                                               std::string& error) {
  std::unique_ptr<OutputFile> file = OutputFile::Open(path, error);
  if (file == nullptr) return nullptr;
  return std::make_unique<CsvWriter>(std::move(file), info);
}

CsvWriter::CsvWriter(std::unique_ptr<OutputFile> file, const CaptureInfo& info)
    : FileCaptureWriter(std::move(file), ModuleCount(info)) {
  const std::string header = Header(info);
  // `this->` is needed because the parameter `file`, already moved from, hides the method.
  this->file().Write(header.data(), header.size());
}

bool CsvWriter::Append(const Frames& frames) {
  if (!CheckAppend(frames)) return false;
  const std::size_t line_size = kMaxIndex + modules() * kMaxModule + 1;
  for (std::size_t i = 0; i < frames.size(); ++i, ++index_) {
    char* start = file().Reserve(line_size);
    if (start == nullptr) return TakeFileError();
    char* to = std::to_chars(start, start + kMaxIndex, index_).ptr;
    for (std::size_t m = 0; m < modules(); ++m) {
      to = PutModule(to, frames.data(m)[i], frames.marks(m)[i]);
    }
    *to++ = '\n';
    // Index 7 with counter 42 commits 31 of the 55 bytes reserved for one module.
    file().Commit(static_cast<std::size_t>(to - start));
  }
  return EndAppend();
}

}  // namespace nkm::capture
