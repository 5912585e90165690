/*
 * Turns capture words into value change dump text. Open checks the module count and the rate
 * before it makes the file, and the constructor writes the header, so the wire codes are settled
 * before the first word. Append packs a word's lines into one integer a module, compares them with
 * those kept in lines_, and writes a time and the changed lines only when some differ. index_
 * counts skipped words too, so times stay right across them and from one Append to the next.
 * Finish adds the closing time and closes the file.
 */
#include "vcd_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "channel_names.h"
#include "mark_word.h"

namespace nkm::capture {

namespace {

// One printable character names each line of one module, so that a change
// is three bytes.
constexpr char kLineCodes[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh";
// sizeof counts the closing NUL as well, hence the + 1.
static_assert(sizeof kLineCodes == kModuleLines + 1);

// The codes of several modules' wires: wire w in base 94, a digit a
// printable character from '!', as many digits as the last wire needs.
constexpr std::size_t kCodeDigits = 94;
// Two characters name 8836 wires, 259 modules': more than a crate holds.
constexpr std::size_t kMaxCodeWidth = 2;
constexpr std::size_t kMaxModules = kCodeDigits * kCodeDigits / kModuleLines;

// One character reaches 94 wires and each further one 94 times as many: 2 modules (68 wires) take
// one character, 3 (102 wires) take two.
std::size_t CodeWidth(std::size_t wires) {
  std::size_t width = 1;
  for (std::size_t reach = kCodeDigits; reach < wires; reach *= kCodeDigits) ++width;
  return width;
}

// The lowest digit comes first: with two characters, wire 100 is digit 6, then digit 1. All codes
// have the same width, so wire w's code starts at w * width. A lone module's codes must stay
// kLineCodes, since AppendOneModule writes from that array while the header declares the wires
// from this string.
std::string WireCodes(std::size_t modules, std::size_t width) {
  if (modules == 1) return kLineCodes;
  std::string codes;
  for (std::size_t wire = 0; wire < modules * kModuleLines; ++wire) {
    std::size_t rest = wire;
    for (std::size_t digit = 0; digit < width; ++digit, rest /= kCodeDigits) {
      codes += static_cast<char>('!' + rest % kCodeDigits);
    }
  }
  return codes;
}

// A time line ("#" and 20 digits), "$dumpvars" and its "$end", and every
// line of every module changed.
std::size_t MaxWordText(std::size_t modules, std::size_t code_width) {
  // The last term is a value, a code and a newline for each line, so one module comes to 37 + 34 *
  // 3 = 139 bytes. PutTime and PutChanges check no bounds: whatever is added to a word's text must
  // be added here.
  return 22 + 10 + 5 + modules * kModuleLines * (code_width + 2);
}

// Data takes bits 0 to 31 and the flags start at bit 32, so a bit's number is also its line's
// place among the module's codes. The cast comes first because a shift by 32 needs a wider type.
uint64_t LinesOf(uint32_t data, uint32_t mark) {
  return data | static_cast<uint64_t>(MarkFlags(mark)) << 32;
}

char* PutTime(char* to, uint64_t time) {
  *to++ = '#';
  // The largest uint64_t has 20 digits, so to_chars has room for any time.
  to = std::to_chars(to, to + 20, time).ptr;
  *to++ = '\n';
  return to;
}

std::string SourceText(const CaptureInfo& info) {
  if (info.slots.empty()) {
    std::string source = "NKM7";
    if (!info.crate_serial.empty()) source += " in crate " + info.crate_serial;
    if (info.slot != 0) source += " slot " + std::to_string(info.slot);
    return source;
  }
  std::string source = "NKM7 modules in step";
  if (!info.crate_serial.empty()) source += " in crate " + info.crate_serial;
  source += ", slots";
  for (std::size_t m = 0; m < info.slots.size(); ++m) {
    source += (m == 0 ? " " : ", ") + std::to_string(info.slots[m]);
  }
  return source;
}

}  // namespace

std::unique_ptr<CaptureWriter> VcdWriter::Open(const std::string& path, const CaptureInfo& info,
                                               std::string& error) {
  // 259 modules make 8806 wires, which two characters can name; 260 make 8840 and would need a
  // third, for which Append has no loop.
  if (CodeWidth(ModuleCount(info) * kModuleLines) > kMaxCodeWidth) {
    error = "the vcd format holds at most " + std::to_string(kMaxModules) + " modules";
    return nullptr;
  }
  const std::optional<VcdTimescale> timescale = VcdTimescaleFor(info.rate);
  if (!timescale) {
    error = "the vcd format needs a stream rate from 1 to 2 * 10^10 words/s";
    return nullptr;
  }
  std::unique_ptr<OutputFile> file = OutputFile::Open(path, error);
  if (file == nullptr) return nullptr;
  return std::make_unique<VcdWriter>(std::move(file), *timescale, info);
}

// codes_ is built from code_width_, so the two must stay declared in that order, and WriteHeader
// needs both.
VcdWriter::VcdWriter(std::unique_ptr<OutputFile> file, const VcdTimescale& timescale,
                     const CaptureInfo& info)
    : FileCaptureWriter(std::move(file), ModuleCount(info)),
      timescale_(timescale),
      code_width_(modules() == 1 ? 1 : CodeWidth(modules() * kModuleLines)),
      codes_(WireCodes(modules(), code_width_)),
      lines_(modules(), 0) {
  WriteHeader(info);
}

void VcdWriter::WriteHeader(const CaptureInfo& info) {
  char date[64] = "";
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) != nullptr)
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
  char rate[32];
  // This is the rounded rate the times are reckoned with, not the one in info.
  std::snprintf(rate, sizeof rate, "%.0f", static_cast<double>(timescale_.rate));
  const std::string source = SourceText(info);

  std::string header = "$date\n  " + std::string(date) + "\n$end\n" +
                       "$version\n  nkm stream\n$end\n" + "$comment\n  " + source + ", " + rate +
                       " words/s\n$end\n" +
                       (info.trigger ? "$comment\n  " + TriggerNoteText(*info.trigger) + "\n$end\n"
                                     : std::string()) +
                       "$timescale " + timescale_.unit + " $end\n" + "$scope module nkm7 $end\n";
  for (std::size_t m = 0; m < modules(); ++m) {
    for (int line = 0; line < kModuleLines; ++line) {
      const std::size_t wire = m * kModuleLines + static_cast<std::size_t>(line);
      header += "$var wire 1 " + codes_.substr(wire * code_width_, code_width_) + " " +
                ModulePrefix(info, m) + LineName(line) + " $end\n";
    }
  }
  header += "$upscope $end\n$enddefinitions $end\n";
  file().Write(header.data(), header.size());
}

// Visits the set bits of `changed` from the lowest up, clearing one each round; zero writes
// nothing. kWidth must equal code_width_, or the steps through codes_ land inside other wires'
// codes.
template <std::size_t kWidth>
char* VcdWriter::PutChanges(char* to, std::size_t module, uint64_t changed, uint64_t lines) const {
  const char* codes = codes_.data() + module * kModuleLines * kWidth;
  for (; changed != 0; changed &= changed - 1) {
    const int line = std::countr_zero(changed);
    *to++ = static_cast<char>('0' + ((lines >> line) & 1));
    const char* code = codes + static_cast<std::size_t>(line) * kWidth;
    for (std::size_t c = 0; c < kWidth; ++c) *to++ = code[c];
    *to++ = '\n';
  }
  return to;
}

bool VcdWriter::Append(const Frames& frames) {
  // The loops below index data and marks by module and word without checks, so the frames' shape
  // must be settled first.
  if (!CheckAppend(frames)) return false;
  if (modules() == 1) return AppendOneModule(frames.data(), frames.marks());
  return code_width_ == 1 ? AppendWords<1>(frames) : AppendWords<2>(frames);
}

// One module's words, each change three bytes: the writer's fastest loop,
// as the top rate asks of it.
bool VcdWriter::AppendOneModule(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  constexpr uint64_t kAllLines = (uint64_t{1} << kModuleLines) - 1;
  uint64_t before = lines_[0];
  for (std::size_t i = 0; i < data.size(); ++i, ++index_) {
    const uint64_t lines = LinesOf(data[i], marks[i]);
    // The first word is written even when its lines are all 0, as lines_ starts out, because a
    // viewer needs every wire's starting value.
    if (index_ != 0 && lines == before) continue;
    char* start = file().Reserve(MaxWordText(1, 1) + 20);
    if (start == nullptr) {
      // `before` is a local copy, so each way out of the loop must store it back for the next
      // Append to compare with.
      lines_[0] = before;
      return TakeFileError();
    }
    char* to = PutTime(start, timescale_.TimeOf(index_));
    if (index_ == 0) {
      static constexpr char kDumpVars[] = "$dumpvars\n";
      to = std::copy(kDumpVars, kDumpVars + sizeof kDumpVars - 1, to);
      to = PutChanges<1>(to, 0, kAllLines, lines);
      static constexpr char kEnd[] = "$end\n";
      to = std::copy(kEnd, kEnd + sizeof kEnd - 1, to);
    } else {
      for (uint64_t changed = lines ^ before; changed != 0; changed &= changed - 1) {
        const int line = std::countr_zero(changed);
        to[0] = static_cast<char>('0' + ((lines >> line) & 1));
        to[1] = kLineCodes[line];
        to[2] = '\n';
        to += 3;
      }
    }
    file().Commit(static_cast<std::size_t>(to - start));
    before = lines;
  }
  lines_[0] = before;
  return EndAppend();
}

template <std::size_t kWidth>
bool VcdWriter::AppendWords(const Frames& frames) {
  const std::size_t max_text = MaxWordText(modules(), kWidth) + 20;
  constexpr uint64_t kAllLines = (uint64_t{1} << kModuleLines) - 1;
  for (std::size_t i = 0; i < frames.size(); ++i, ++index_) {
    // One changed module is enough to write the word, so the search stops at the first; the
    // modules share a single time line.
    bool changed = index_ == 0;
    for (std::size_t m = 0; m < modules() && !changed; ++m) {
      changed = LinesOf(frames.data(m)[i], frames.marks(m)[i]) != lines_[m];
    }
    if (!changed) continue;
    char* start = file().Reserve(max_text);
    if (start == nullptr) return TakeFileError();
    char* to = PutTime(start, timescale_.TimeOf(index_));
    if (index_ == 0) {
      static constexpr char kDumpVars[] = "$dumpvars\n";
      to = std::copy(kDumpVars, kDumpVars + sizeof kDumpVars - 1, to);
    }
    for (std::size_t m = 0; m < modules(); ++m) {
      const uint64_t lines = LinesOf(frames.data(m)[i], frames.marks(m)[i]);
      to = PutChanges<kWidth>(to, m, index_ == 0 ? kAllLines : lines ^ lines_[m], lines);
      // Stored only after the XOR above has used the old value.
      lines_[m] = lines;
    }
    if (index_ == 0) {
      static constexpr char kEnd[] = "$end\n";
      to = std::copy(kEnd, kEnd + sizeof kEnd - 1, to);
    }
    file().Commit(static_cast<std::size_t>(to - start));
  }
  return EndAppend();
}

bool VcdWriter::Finish() {
  // index_ is now the number of words, so its time is where the last one ends: five words at 10 M
  // words/s, in units of 100 ns, close with #5. A second Finish, such as the destructor's, adds no
  // second time, and a capture without words gets none.
  if (!finished() && error_.empty() && index_ != 0) {
    char* start = file().Reserve(22);
    if (start != nullptr)
      file().Commit(static_cast<std::size_t>(PutTime(start, timescale_.TimeOf(index_)) - start));
  }
  return CloseFile();
}

}  // namespace nkm::capture
