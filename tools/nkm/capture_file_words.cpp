/*
 * Picks a reader by the path's ending and passes the file's words to the caller's callbacks: begin
 * once, then take in batches of at most 65536 words, so a long capture is not held whole in
 * memory. The raw reader works out losses from the counter in the marks; the sr reader knows the
 * rate but hands over zero marks and no losses. A refusal can come after words were handed over,
 * so they are the whole capture only once ReadCaptureFile returns.
 */
#include "capture_file_words.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "exit_codes.h"
#include "tool_error.h"

namespace nkm::tool {

namespace {

constexpr std::size_t kChunk = 1 << 16;
constexpr uint32_t kCounterMask = 0xFFFFF;  // the time-mark word's rolling counter

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw ToolError(kExitUsage, path + ": " + why);
}

uint32_t LittleEndian(const unsigned char* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
         uint32_t{bytes[3]} << 24;
}

// Where the counter does not follow on from the word before, words were lost.
class CounterBreaks {
 public:
  // The arithmetic is unsigned and masked, so the roll-over from 0xFFFFF to 0 counts as no loss.
  // After 5, a counter of 9 gives (9 - 6) & 0xFFFFF = 3 lost words. The first word has none before
  // it and gives 0.
  uint64_t Lost(uint32_t mark) {
    const uint32_t counter = mark & kCounterMask;
    const uint64_t lost = have_ ? (counter - (last_ + 1)) & kCounterMask : 0;
    have_ = true;
    last_ = counter;
    return lost;
  }

 private:
  bool have_ = false;
  uint32_t last_ = 0;
};

void ReadRaw(const std::string& path, const FileWords& words) {
  const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) Refuse(path, std::generic_category().message(errno));
  words.begin(std::nullopt);
  std::vector<unsigned char> bytes(kChunk * 8);
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;
  // Kept outside the loop so that a gap between two reads is seen too.
  CounterBreaks breaks;
  uint64_t lost_before = 0;
  while (true) {
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file.get());
    if (std::ferror(file.get())) Refuse(path, "cannot be read");
    if (got % 8 != 0) Refuse(path, "is no raw capture: its length is no multiple of 8 bytes");
    data.clear();
    marks.clear();
    for (std::size_t at = 0; at < got; at += 8) {
      const uint32_t mark = LittleEndian(&bytes[at + 4]);
      const uint64_t lost = breaks.Lost(mark);
      // A gap ends the batch, because take carries one loss count, which applies before the
      // batch's first word. Counters 5, 6, 9, 10 give a batch of 5 and 6, then one of 9 and 10
      // with 2 lost.
      if (lost > 0) {
        words.take(data, marks, lost_before);
        data.clear();
        marks.clear();
        lost_before = lost;
      }
      data.push_back(LittleEndian(&bytes[at]));
      marks.push_back(mark);
    }
    words.take(data, marks, lost_before);
    lost_before = 0;
    // A short read means the end, errors being refused above. A file that exactly fills the buffer
    // takes one more read of 0 bytes, which hands over an empty batch.
    if (got < bytes.size()) return;
  }
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

std::string ReadEntry(zip_t* archive, const std::string& path, const std::string& name) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(archive, name.c_str(), 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    Refuse(path, "is no sr capture: it has no " + name);
  }
  const std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen(archive, name.c_str(), 0));
  if (!entry) Refuse(path, "cannot read its " + name);
  std::string text(static_cast<std::size_t>(stat.size), '\0');
  if (zip_fread(entry.get(), text.data(), text.size()) != static_cast<zip_int64_t>(text.size())) {
    Refuse(path, "cannot read its " + name + " whole (nkm repair gives a cut file its directory)");
  }
  return text;
}

// One device of 32 lines or more in 5-byte samples, as nkm stream writes it.
void ReadSr(const std::string& path, const FileWords& words) {
  int error = 0;
  const std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &error));
  if (!archive) {
    zip_error_t reason;
    zip_error_init_with_code(&reason, error);
    const std::string text = zip_error_strerror(&reason);
    zip_error_fini(&reason);
    Refuse(path, "cannot be opened as an sr (zip) file: " + text);
  }
  const std::string metadata = ReadEntry(archive.get(), path, "metadata");
  // The newline ties each key to the start of a line; the 12 and 10 added below are the lengths of
  // these search strings.
  const std::size_t rate_at = metadata.find("\nsamplerate=");
  const std::size_t unit_at = metadata.find("\nunitsize=");
  if (rate_at == std::string::npos || unit_at == std::string::npos) {
    Refuse(path, "is no sr capture: its metadata has no samplerate or unitsize");
  }
  const double rate = std::strtod(metadata.c_str() + rate_at + 12, nullptr);
  const long unit = std::strtol(metadata.c_str() + unit_at + 10, nullptr, 10);
  // Put this way round, the test refuses NaN as well as the zero strtod gives for text that is no
  // number.
  if (!(rate > 0)) Refuse(path, "its samplerate is no rate");
  if (unit < 4) Refuse(path, "its samples hold fewer than 32 lines: no capture of one NKM7");
  const auto size = static_cast<std::size_t>(unit);
  words.begin(rate);
  std::vector<uint32_t> data;
  const std::vector<uint32_t> no_marks(kChunk, 0);
  for (int number = 1;; ++number) {
    const std::string name = "logic-1-" + std::to_string(number);
    // The first missing number ends the capture, so entries after a gap in the numbering are not
    // read.
    if (zip_name_locate(archive.get(), name.c_str(), 0) < 0) break;
    const std::string samples = ReadEntry(archive.get(), path, name);
    if (samples.size() % size != 0) Refuse(path, name + " holds a part of a sample");
    for (std::size_t at = 0; at < samples.size();) {
      data.clear();
      // An entry of 2^20 samples goes out as 16 batches. The kChunk limit also keeps the span
      // taken from no_marks within its length. Only a sample's first 4 bytes are read.
      for (; at < samples.size() && data.size() < kChunk; at += size) {
        data.push_back(LittleEndian(reinterpret_cast<const unsigned char*>(&samples[at])));
      }
      words.take(data, std::span(no_marks).first(data.size()), 0);
    }
  }
}

}  // namespace

void ReadCaptureFile(const std::string& path, const FileWords& words) {
  if (EndsWith(path, ".raw")) return ReadRaw(path, words);
  if (EndsWith(path, ".sr")) return ReadSr(path, words);
  Refuse(path,
         "nkm measure reads raw (.raw) and sr (.sr) captures; for csv or vcd record "
         "the module again, or measure it live (nkm measure CRATE SLOT)");
}

}  // namespace nkm::tool
