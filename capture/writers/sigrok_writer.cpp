#include "sigrok_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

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

std::string Metadata(uint64_t rate) {
  // The libsigrok release whose session files this layout matches; its
  // readers take the key as information only.
  std::string text = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n";
  text += "total probes=34\nsamplerate=" + std::to_string(rate) + "\ntotal analog=0\n";
  for (int line = 0; line < 32; ++line) {
    text += "probe" + std::to_string(line + 1) + "=in" + std::to_string(line) + "\n";
  }
  text += "probe33=start_mark\nprobe34=second_mark\nunitsize=5\n";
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
  std::unique_ptr<SigrokWriter> writer(new SigrokWriter(fd, path, FirstEntrySamples(info.rate)));
  // The two small entries first, so that a file cut off at any chunk opens.
  // A write that fails here fails the first Append, as in the other formats.
  const uint64_t rate = static_cast<uint64_t>(std::llround(info.rate));
  if (writer->AddEntry("version", DeflateText(kVersion))) {
    writer->AddEntry(
        "metadata",
        DeflateText(Metadata(rate) + (info.trigger ? SigrokTriggerSection(*info.trigger) : "")));
  }
  return writer;
}

SigrokWriter::SigrokWriter(int fd, const std::string& path, std::size_t entry_samples)
    : fd_(fd), name_(Named(path)), zip_(fd, name_), entry_samples_(entry_samples) {
  chunk_.reserve(entry_samples_ * kSampleBytes);
}

std::size_t SigrokWriter::FirstEntrySamples(double rate) {
  std::size_t samples = 1;
  while (samples < kChunkSamples && static_cast<double>(samples) < rate) samples *= 2;
  return samples;
}

std::size_t SigrokWriter::NextEntrySamples(std::size_t samples, uint64_t entries) {
  // A directory record is 46 bytes and the entry's name, "logic-1-N".
  constexpr uint64_t kRecordBytes = 64;
  while (samples < kChunkSamples && samples * kSampleBytes < kRecordBytes * (entries + 2)) {
    samples *= 2;
  }
  return samples;
}

SigrokWriter::~SigrokWriter() {
  Finish();
}

bool SigrokWriter::Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  if (!AppendAllowed(finished_, data, marks, error_)) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t used = chunk_.size();
    const std::size_t count = std::min(data.size() - done, entry_samples_ - used / kSampleBytes);
    chunk_.resize(used + count * kSampleBytes);
    char* to = chunk_.data() + used;
    for (std::size_t i = 0; i < count; ++i, to += kSampleBytes) {
      StoreLittleEndian32(to, data[done + i]);
      to[4] = static_cast<char>(MarkFlags(marks[done + i]));
    }
    done += count;
    if (chunk_.size() == entry_samples_ * kSampleBytes) SubmitChunk();
  }
  return AddDeflated(false);
}

void SigrokWriter::SubmitChunk() {
  // The oldest first while the pool is full: its memory stays bounded.
  while (deflater_.Full()) AddOneDeflated();
  deflater_.Submit(std::move(chunk_));
  ++chunks_submitted_;
  entry_samples_ = NextEntrySamples(entry_samples_, chunks_submitted_);
  chunk_ = deflater_.SpareBuffer();
  chunk_.reserve(entry_samples_ * kSampleBytes);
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
