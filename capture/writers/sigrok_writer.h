// `sr`: a sigrok session file (format version 2): a zip of `version`,
// `metadata` and the logic data in entries logic-1-1, logic-1-2, ... of 2^20
// samples each (fewer at slow rates, see FirstEntrySamples). A sample is 5 bytes for 34 channels:
// the data word little-endian (in0 to in31), then a byte whose bit 0 is the start mark and bit 1
// the second mark.
//
// The file is written as the stream comes: each full chunk is deflated (or,
// where deflate would hardly shrink it, stored) on the worker threads of a
// ChunkDeflater and added to the zip (ZipStream) as
// soon as it is done, so Finish only deflates the last part-chunk and the
// ones still in flight, and no scratch or temporary file is ever made. On a
// plain file the zip is whole after every chunk (a second signal or a kill
// keeps every chunk written); on a pipe or a file opened to append it is whole at
// Finish.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "chunk_deflater.h"
#include "zip_stream.h"

namespace nkm::capture {

class SigrokWriter final : public CaptureWriter {
 public:
  // Its row's open_writer (capture_writer.h): null, and a one-line reason in
  // `error`, when the file cannot be created.
  static std::unique_ptr<CaptureWriter> Open(const std::string& path, const CaptureInfo& info,
                                             std::string& error);
  ~SigrokWriter() override;

  bool Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) override;
  bool Finish() override;
  const std::string& Error() const override { return error_; }
  bool OutputClosed() const override { return zip_.ReaderGone(); }

  static constexpr std::size_t kSampleBytes = 5;
  static constexpr std::size_t kChunkSamples = 1 << 20;

  // Samples in the first entries at `rate` words/s: kChunkSamples, or at
  // rates below it the power of two at or above the rate, so that an entry
  // (what a kill can lose) is one to two seconds of a slow stream too.
  static std::size_t FirstEntrySamples(double rate);
  // The entry after `entries` entries of `samples` each: doubled (up to
  // kChunkSamples) once the central directory, which is rewritten after
  // every entry, would pass the entry's own size, so that its rewriting
  // at most doubles what a slow capture writes however long it runs (an
  // hour at 1000 words/s ends in entries of 16 s).
  static std::size_t NextEntrySamples(std::size_t samples, uint64_t entries);

 private:
  SigrokWriter(int fd, const std::string& path, std::size_t entry_samples);
  bool AddEntry(const std::string& name, const DeflatedChunk& chunk);
  // Adds to the zip every chunk the workers have done, in order; with
  // `wait`, every chunk in flight.
  bool AddDeflated(bool wait);
  // Adds the oldest chunk in flight, waiting for it.
  void AddOneDeflated();
  void AddToZip(DeflatedChunk chunk);
  void SubmitChunk();
  void Fail(const std::string& message);

  int fd_;
  std::string name_;  // how messages name the file
  ZipStream zip_;
  ChunkDeflater deflater_;
  std::vector<char> chunk_;
  std::size_t entry_samples_;
  uint64_t chunks_submitted_ = 0;
  uint64_t chunks_added_ = 0;
  bool finished_ = false;
  std::string error_;
};

}  // namespace nkm::capture
