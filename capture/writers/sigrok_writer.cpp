#include "sigrok_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "channel_names.h"
#include "error_text.h"
#include "little_endian.h"
#include "mark_word.h"
#include "writer_base.h"

namespace nkm::capture {

namespace {

constexpr char kVersion[] = "2";

std::string Named(const std::string& path) {
  return path == "-" ? std::string("standard output") : "'" + path + "'";
}

std::string Metadata(uint64_t rate, const CaptureInfo& info) {
  // The libsigrok release whose session files this layout matches; its
  // readers take the key as information only.
  const std::size_t modules = ModuleCount(info);
  std::string text = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n";
  text += "total probes=" + std::to_string(kModuleLines * modules) +
          "\nsamplerate=" + std::to_string(rate) + "\ntotal analog=0\n";
  for (std::size_t m = 0; m < modules; ++m) {
    for (int line = 0; line < kModuleLines; ++line) {
      text += "probe" + std::to_string(m * kModuleLines + static_cast<std::size_t>(line) + 1) +
              "=" + ModulePrefix(info, m) + LineName(line) + "\n";
    }
  }
  text += "unitsize=" + std::to_string(SigrokWriter::SampleBytes(modules)) + "\n";
  return text;
}

// Whether `fd` is the plain file standard error writes to: messages written
// there at the descriptor's own offset land over the archive, which is
// written at offsets that offset never follows.
bool SharesStandardError(int fd) {
  struct stat file {};
  struct stat messages {};
  return ::fstat(fd, &file) == 0 && ::fstat(STDERR_FILENO, &messages) == 0 &&
         S_ISREG(file.st_mode) && file.st_dev == messages.st_dev && file.st_ino == messages.st_ino;
}

DeflatedChunk DeflateText(const std::string& text) {
  return DeflateChunk(std::vector<char>(text.begin(), text.end()));
}

}  // namespace

std::unique_ptr<CaptureWriter> SigrokWriter::Open(const std::string& path, const CaptureInfo& info,
                                                  std::string& error) {
  if (path.empty()) {
    error = "no capture file named";
    return nullptr;
  }
  if (!std::isfinite(info.rate) || info.rate < 0.5) {
    error = "the sr format needs a stream rate of 1 word/s or more";
    return nullptr;
  }
  int fd = STDOUT_FILENO;
  if (path != "-") {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = "cannot create capture file " + Named(path) + ": " + ErrorText(errno);
      return nullptr;
    }
  }
  if (SharesStandardError(fd)) {
    if (fd != STDOUT_FILENO) ::close(fd);
    error = "the sr capture file " + Named(path) +
            " is also standard error, whose messages would land over the archive: send "
            "standard error elsewhere (2>NAME.log)";
    return nullptr;
  }
  std::unique_ptr<SigrokWriter> writer(new SigrokWriter(fd, path, ModuleCount(info), info.rate));
  // The two small entries first, so that a file cut off at any chunk opens.
  // A write that fails here fails the first Append, as in the other formats.
  const uint64_t rate = static_cast<uint64_t>(std::llround(info.rate));
  if (writer->AddEntry("version", DeflateText(kVersion))) {
    writer->AddEntry("metadata",
                     DeflateText(Metadata(rate, info) +
                                 (info.trigger ? SigrokTriggerSection(*info.trigger) : "")));
  }
  return writer;
}

SigrokWriter::SigrokWriter(int fd, const std::string& path, std::size_t modules, double rate)
    : fd_(fd),
      name_(Named(path)),
      zip_(fd, name_),
      modules_(modules),
      sample_bytes_(SampleBytes(modules)),
      chunk_samples_(ChunkSamples(sample_bytes_)),
      entry_samples_(FirstEntrySamples(rate, chunk_samples_)) {
  chunk_.reserve(entry_samples_ * sample_bytes_);
}

std::size_t SigrokWriter::ChunkSamples(std::size_t sample_bytes) {
  std::size_t samples = kChunkSamples;
  while (samples > 1 && samples * sample_bytes > kChunkSamples * kSampleBytes) samples /= 2;
  return samples;
}

std::size_t SigrokWriter::FirstEntrySamples(double rate, std::size_t chunk_samples) {
  std::size_t samples = 1;
  while (samples < chunk_samples && static_cast<double>(samples) < rate) samples *= 2;
  return samples;
}

std::size_t SigrokWriter::NextEntrySamples(std::size_t samples, uint64_t entries,
                                           std::size_t sample_bytes, std::size_t chunk_samples) {
  // A directory record is 46 bytes and the entry's name, "logic-1-N".
  constexpr uint64_t kRecordBytes = 64;
  while (samples < chunk_samples && samples * sample_bytes < kRecordBytes * (entries + 2)) {
    samples *= 2;
  }
  return samples;
}

SigrokWriter::~SigrokWriter() {
  Finish();
}

bool SigrokWriter::Append(const Frames& frames) {
  if (!AppendAllowed(finished_, frames, modules_, error_)) return false;
  std::size_t done = 0;
  while (done < frames.size()) {
    const std::size_t count =
        std::min(frames.size() - done, entry_samples_ - chunk_.size() / sample_bytes_);
    PackSamples(frames, done, count);
    done += count;
    if (chunk_.size() == entry_samples_ * sample_bytes_) SubmitChunk();
  }
  return AddDeflated(false);
}

void SigrokWriter::PackSamples(const Frames& frames, std::size_t from, std::size_t count) {
  const std::size_t used = chunk_.size();
  chunk_.resize(used + count * sample_bytes_);
  char* to = chunk_.data() + used;
  if (modules_ == 1) {
    const uint32_t* data = frames.data().data() + from;
    const uint32_t* marks = frames.marks().data() + from;
    for (std::size_t i = 0; i < count; ++i, to += kSampleBytes) {
      StoreLittleEndian32(to, data[i]);
      to[4] = static_cast<char>(MarkFlags(marks[i]));
    }
    return;
  }
  // Each module's 34 lines go in above the bits before them and whole words
  // leave as they fill, so fewer than 32 bits wait, an even number: with the
  // next module's 34 they fill 64 bits at most. The last byte of a sample
  // is padded with zeros.
  static_assert(kModuleLines % 2 == 0 && 30 + kModuleLines <= 64);
  for (std::size_t i = from; i < from + count; ++i) {
    uint64_t bits = 0;
    int held = 0;
    for (std::size_t m = 0; m < modules_; ++m) {
      bits |= (frames.data(m)[i] | static_cast<uint64_t>(MarkFlags(frames.marks(m)[i])) << 32)
              << held;
      held += kModuleLines;
      for (; held >= 32; held -= 32, bits >>= 32, to += 4) {
        StoreLittleEndian32(to, static_cast<uint32_t>(bits));
      }
    }
    for (; held > 0; held -= 8, bits >>= 8) *to++ = static_cast<char>(bits);
  }
}

void SigrokWriter::SubmitChunk() {
  // The oldest first while the pool is full: its memory stays bounded.
  while (deflater_.Full()) AddOneDeflated();
  deflater_.Submit(std::move(chunk_));
  ++chunks_submitted_;
  entry_samples_ =
      NextEntrySamples(entry_samples_, chunks_submitted_, sample_bytes_, chunk_samples_);
  chunk_ = deflater_.SpareBuffer();
  chunk_.reserve(entry_samples_ * sample_bytes_);
}

bool SigrokWriter::AddDeflated(bool wait) {
  while (auto chunk = deflater_.Take(wait)) AddToZip(std::move(*chunk));
  return error_.empty();
}

void SigrokWriter::AddOneDeflated() {
  if (auto chunk = deflater_.Take(true)) AddToZip(std::move(*chunk));
}

void SigrokWriter::AddToZip(DeflatedChunk chunk) {
  // After a failure the rest is dropped: the file failed.
  if (error_.empty() && AddEntry("logic-1-" + std::to_string(chunks_added_ + 1), chunk)) {
    ++chunks_added_;
  }
  // A stored chunk's buffer is a chunk's size: filled again, its pages are
  // not faulted in afresh.
  if (chunk.method == kZipStored) deflater_.GiveBack(std::move(chunk.bytes));
}

bool SigrokWriter::AddEntry(const std::string& name, const DeflatedChunk& chunk) {
  if (chunk.failed) {
    Fail("cannot compress capture file " + name_ + ": out of memory");
    return false;
  }
  if (!zip_.Add(name, chunk.bytes, chunk.crc, chunk.size, chunk.method)) {
    Fail(zip_.Error());
    return false;
  }
  return true;
}

bool SigrokWriter::Finish() {
  if (finished_) return error_.empty();
  finished_ = true;
  // A capture of no words still names its logic data, which readers look for.
  if (error_.empty() && (!chunk_.empty() || chunks_submitted_ == 0)) SubmitChunk();
  AddDeflated(true);
  if (error_.empty() && !zip_.Finish()) Fail(zip_.Error());
  if (fd_ != STDOUT_FILENO && ::close(fd_) != 0)
    Fail("cannot close capture file " + name_ + ": " + ErrorText(errno));
  fd_ = -1;
  return error_.empty();
}

void SigrokWriter::Fail(const std::string& message) {
  if (error_.empty()) error_ = message;
}

}  // namespace nkm::capture
