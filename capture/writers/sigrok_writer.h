// `sr`: a sigrok session file (format version 2): a zip of `version`,
// `metadata` and the logic data in entries logic-1-1, logic-1-2, ... of 2^20
// samples each (fewer at slow rates, see FirstEntrySamples). A sample is 5 bytes for 34 channels:
// the data word little-endian (in0 to in31), then a byte whose bit 0 is the start mark and bit 1
// the second mark.
//
// Modules recorded in step are one device of 34 channels a module, s3.in0 to
// s3.second_mark, then s4.in0 ...; a sample holds channel k at bit k % 8 of
// its byte k / 8, as sigrok packs logic, in ceil(34 * modules / 8) bytes. The
// entries keep to about the bytes of one module's, so fewer samples each.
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

  using CaptureWriter::Append;
  bool Append(const Frames& frames) override;
  bool Finish() override;
  const std::string& Error() const override { return error_; }
  bool OutputClosed() const override { return zip_.ReaderGone(); }

  // One module's sample, and the samples of its entries.
  static constexpr std::size_t kSampleBytes = 5;
  static constexpr std::size_t kChunkSamples = 1 << 20;

  // A sample's bytes for `modules` modules.
  static std::size_t SampleBytes(std::size_t modules) { return (34 * modules + 7) / 8; }
  // The samples of a whole entry of samples that size: kChunkSamples for
  // one module, and for more the power of two whose entry is at most as
  // large as one module's, which bounds the memory of the chunks in flight.
  static std::size_t ChunkSamples(std::size_t sample_bytes);

  // Samples in the first entries at `rate` words/s: `chunk_samples`, or at
  // rates below it the power of two at or above the rate, so that an entry
  // (what a kill can lose) is one to two seconds of a slow stream too.
  static std::size_t FirstEntrySamples(double rate, std::size_t chunk_samples = kChunkSamples);
  // The entry after `entries` entries of `samples` each: doubled (up to
  // `chunk_samples`) once the central directory, which is rewritten after
  // every entry, would pass the entry's own size, so that its rewriting
  // at most doubles what a slow capture writes however long it runs (an
  // hour at 1000 words/s ends in entries of 16 s).
  static std::size_t NextEntrySamples(std::size_t samples, uint64_t entries,
                                      std::size_t sample_bytes = kSampleBytes,
                                      std::size_t chunk_samples = kChunkSamples);

 private:
  SigrokWriter(int fd, const std::string& path, std::size_t modules, double rate);
  // Packs words [from, from + count) of every module into the chunk.
  void PackSamples(const Frames& frames, std::size_t from, std::size_t count);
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
  std::size_t modules_;
  std::size_t sample_bytes_;
  std::size_t chunk_samples_;
  std::size_t entry_samples_;
  uint64_t chunks_submitted_ = 0;
  uint64_t chunks_added_ = 0;
  bool finished_ = false;
  std::string error_;
};

}  // namespace nkm::capture
