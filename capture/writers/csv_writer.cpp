#include "csv_writer.h"

#include <charconv>
#include <cstring>

#include <nkm7api.h>

namespace nkm::capture {

namespace {

// The longest line: a 20-digit index, two hex words, a 7-digit counter, two flags.
constexpr std::size_t kMaxLine = 20 + 1 + 10 + 1 + 10 + 1 + 7 + 4 + 1;

char* PutHex(char* to, uint32_t word) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  to[0] = '0';
  to[1] = 'x';
  for (int i = 0; i < 8; ++i) to[2 + i] = kDigits[(word >> (28 - 4 * i)) & 0xF];
  return to + 10;
}

}  // namespace

std::unique_ptr<CaptureWriter> CsvWriter::Open(const std::string& path, const CaptureInfo&,
                                               std::string& error) {
  std::unique_ptr<OutputFile> file = OutputFile::Open(path, error);
  if (file == nullptr) return nullptr;
  return std::make_unique<CsvWriter>(std::move(file));
}

CsvWriter::CsvWriter(std::unique_ptr<OutputFile> file) : FileCaptureWriter(std::move(file)) {
  this->file().Write(kHeader, std::strlen(kHeader));
}

bool CsvWriter::Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  if (!CheckAppend(data, marks)) return false;
  for (std::size_t i = 0; i < data.size(); ++i, ++index_) {
    char* start = file().Reserve(kMaxLine);
    if (start == nullptr) return TakeFileError();
    uint32_t mark = marks[i];
    char* to = std::to_chars(start, start + 20, index_).ptr;
    *to++ = ',';
    to = PutHex(to, data[i]);
    *to++ = ',';
    to = PutHex(to, mark);
    *to++ = ',';
    to = std::to_chars(to, to + 7, mark & NKM7_MARK_COUNTER_MASK).ptr;
    *to++ = ',';
    *to++ = (mark & NKM7_MARK_START_FLAG) ? '1' : '0';
    *to++ = ',';
    *to++ = (mark & NKM7_MARK_SECOND_FLAG) ? '1' : '0';
    *to++ = '\n';
    file().Commit(static_cast<std::size_t>(to - start));
  }
  return EndAppend();
}

}  // namespace nkm::capture
