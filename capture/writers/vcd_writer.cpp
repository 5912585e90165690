#include "vcd_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "mark_word.h"

namespace nkm::capture {

namespace {

constexpr int kLines = 34;
// One printable character names each line, so that a change is three bytes.
constexpr char kLineCodes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh";
static_assert(sizeof kLineCodes == kLines + 1);

// A time line ("#" and 20 digits) and every line changed.
constexpr std::size_t kMaxWordText = 22 + kLines * 3;

std::string LineName(int line) {
  if (line == 32) return "start_mark";
  if (line == 33) return "second_mark";
  return "in" + std::to_string(line);
}

uint64_t LinesOf(uint32_t data, uint32_t mark) {
  return data | static_cast<uint64_t>(MarkFlags(mark)) << 32;
}

char* PutTime(char* to, uint64_t time) {
  *to++ = '#';
  to = std::to_chars(to, to + 20, time).ptr;
  *to++ = '\n';
  return to;
}

char* PutChange(char* to, int line, uint64_t lines) {
  to[0] = static_cast<char>('0' + ((lines >> line) & 1));
  to[1] = kLineCodes[line];
  to[2] = '\n';
  return to + 3;
}

}  // namespace

std::unique_ptr<CaptureWriter> VcdWriter::Open(const std::string& path, const CaptureInfo& info,
                                               std::string& error) {
  const std::optional<VcdTimescale> timescale = VcdTimescaleFor(info.rate);
  if (!timescale) {
    error = "the vcd format needs a stream rate from 1 to 2 * 10^10 words/s";
    return nullptr;
  }
  std::unique_ptr<OutputFile> file = OutputFile::Open(path, error);
  if (file == nullptr) return nullptr;
  return std::make_unique<VcdWriter>(std::move(file), *timescale, info);
}

VcdWriter::VcdWriter(std::unique_ptr<OutputFile> file, const VcdTimescale& timescale,
                     const CaptureInfo& info)
    : FileCaptureWriter(std::move(file)), timescale_(timescale) {
  WriteHeader(info);
}

void VcdWriter::WriteHeader(const CaptureInfo& info) {
  char date[64] = "";
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) != nullptr)
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f", static_cast<double>(timescale_.rate));
  std::string source = "NKM7";
  if (!info.crate_serial.empty()) source += " in crate " + info.crate_serial;
  if (info.slot != 0) source += " slot " + std::to_string(info.slot);

  std::string header = "$date\n  " + std::string(date) + "\n$end\n" +
                       "$version\n  nkm stream\n$end\n" + "$comment\n  " + source + ", " + rate +
                       " words/s\n$end\n" +
                       (info.trigger ? "$comment\n  " + TriggerNoteText(*info.trigger) + "\n$end\n"
                                     : std::string()) +
                       "$timescale " + timescale_.unit + " $end\n" + "$scope module nkm7 $end\n";
  for (int line = 0; line < kLines; ++line) {
    header += "$var wire 1 " + std::string(1, kLineCodes[line]) + " " + LineName(line) + " $end\n";
  }
  header += "$upscope $end\n$enddefinitions $end\n";
  file().Write(header.data(), header.size());
}

bool VcdWriter::Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  if (!CheckAppend(data, marks)) return false;
  for (std::size_t i = 0; i < data.size(); ++i, ++index_) {
    uint64_t lines = LinesOf(data[i], marks[i]);
    if (index_ != 0 && lines == lines_) continue;
    char* start = file().Reserve(kMaxWordText + 20);
    if (start == nullptr) return TakeFileError();
    char* to = PutTime(start, timescale_.TimeOf(index_));
    if (index_ == 0) {
      static constexpr char kDumpVars[] = "$dumpvars\n";
      to = std::copy(kDumpVars, kDumpVars + sizeof kDumpVars - 1, to);
      for (int line = 0; line < kLines; ++line) to = PutChange(to, line, lines);
      static constexpr char kEnd[] = "$end\n";
      to = std::copy(kEnd, kEnd + sizeof kEnd - 1, to);
    } else {
      for (uint64_t changed = lines ^ lines_; changed != 0; changed &= changed - 1) {
        to = PutChange(to, std::countr_zero(changed), lines);
      }
    }
    file().Commit(static_cast<std::size_t>(to - start));
    lines_ = lines;
  }
  return EndAppend();
}

bool VcdWriter::Finish() {
  if (!finished() && error_.empty() && index_ != 0) {
    char* start = file().Reserve(22);
    if (start != nullptr)
      file().Commit(static_cast<std::size_t>(PutTime(start, timescale_.TimeOf(index_)) - start));
  }
  return CloseFile();
}

}  // namespace nkm::capture
