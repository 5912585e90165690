#include "chunk_deflater.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace nkm::capture {

namespace {

// Deflate's fastest level: the samples of slow lines still pack to a few per
// cent, and the lines that change the most cost the fewest cores.
constexpr int kDeflateLevel = 1;
// Negative window bits: raw deflate, as a zip entry holds it.
constexpr int kRawWindowBits = -15;
constexpr int kMemoryLevel = 8;

// A chunk that deflate shrinks by less than an eighth is stored: the cores
// deflate takes at the top rate are worth more than a tenth of the disk.
// Random words deflate to about nine tenths (only their flag byte packs),
// the counter and slow lines to a third and less.
constexpr std::size_t kStoreAboveEighths = 7;
// The sample judged: slices spread over the chunk, as its words change over
// it, which together are a small part of a full chunk. A chunk under
// kSampledFrom is deflated whole and stored only when that did not shrink it.
constexpr std::size_t kSampleSlices = 4;
constexpr std::size_t kSliceBytes = std::size_t{16} * 1024;
constexpr std::size_t kSampledFrom = 4 * kSampleSlices * kSliceBytes;

uint32_t CrcOf(const std::vector<char>& raw) {
  const auto* in = reinterpret_cast<const Bytef*>(raw.data());
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), in, raw.size()));
}

DeflatedChunk StoredChunk(std::vector<char> raw) {
  DeflatedChunk chunk;
  chunk.size = raw.size();
  chunk.crc = CrcOf(raw);
  chunk.method = kZipStored;
  chunk.bytes = std::move(raw);
  return chunk;
}

// Whether a sample of `raw` deflates to more than kStoreAboveEighths of it.
bool HardlyShrinks(const std::vector<char>& raw) {
  if (raw.size() < kSampledFrom) return false;
  std::vector<char> sample;
  sample.reserve(kSampleSlices * kSliceBytes);
  const std::size_t step = raw.size() / kSampleSlices;
  for (std::size_t slice = 0; slice < kSampleSlices; ++slice) {
    const auto from = raw.begin() + static_cast<std::ptrdiff_t>(slice * step);
    sample.insert(sample.end(), from, from + kSliceBytes);
  }
  const DeflatedChunk packed = DeflateChunk(sample);
  // A sample zlib refused says nothing: the chunk's own deflate reports it.
  return !packed.failed && packed.bytes.size() * 8 > sample.size() * kStoreAboveEighths;
}

}  // namespace

DeflatedChunk DeflateChunk(const std::vector<char>& raw) {
  DeflatedChunk chunk;
  chunk.size = raw.size();
  const auto* in = reinterpret_cast<const Bytef*>(raw.data());
  chunk.crc = CrcOf(raw);
  z_stream stream{};
  if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, kRawWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    chunk.failed = true;
    return chunk;
  }
  chunk.bytes.resize(deflateBound(&stream, static_cast<uLong>(raw.size())));
  stream.next_in = const_cast<Bytef*>(in);
  stream.avail_in = static_cast<uInt>(raw.size());
  stream.next_out = reinterpret_cast<Bytef*>(chunk.bytes.data());
  stream.avail_out = static_cast<uInt>(chunk.bytes.size());
  // The bound makes one call enough.
  chunk.failed = deflate(&stream, Z_FINISH) != Z_STREAM_END;
  chunk.bytes.resize(stream.total_out);
  deflateEnd(&stream);
  // Bytes that deflate made no smaller are kept as they are.
  if (!chunk.failed && chunk.bytes.size() >= raw.size()) {
    chunk.bytes.assign(raw.begin(), raw.end());
    chunk.method = kZipStored;
  }
  return chunk;
}

std::size_t ChunkDeflater::MaxWorkers() {
  // One core is the stream's own, receiving and checking.
  const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(cores - 1, 8);
}

ChunkDeflater::ChunkDeflater() {
  // So that starting a worker can fail only in the thread's own start.
  workers_.reserve(MaxWorkers());
}

ChunkDeflater::~ChunkDeflater() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ChunkDeflater::Submit(std::vector<char> raw) {
  std::unique_lock lock(mutex_);
  jobs_.push_back({std::move(raw), std::nullopt, false, next_number_++});
  if (idle_ == 0 && workers_.size() < MaxWorkers() && StartWorker()) return;
  if (!workers_.empty()) {
    work_ready_.notify_one();
    return;
  }
  // No thread to be had at all (a limit on processes or memory): the caller
  // deflates it, slower but with nothing lost.
  Deflate(jobs_.back(), lock);
}

bool ChunkDeflater::StartWorker() {
  try {
    workers_.emplace_back([this] { Work(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<DeflatedChunk> ChunkDeflater::Take(bool wait) {
  std::unique_lock lock(mutex_);
  if (jobs_.empty()) return std::nullopt;
  if (wait) chunk_done_.wait(lock, [&] { return jobs_.front().done.has_value(); });
  if (!jobs_.front().done) return std::nullopt;
  DeflatedChunk chunk = std::move(*jobs_.front().done);
  jobs_.pop_front();
  return chunk;
}

bool ChunkDeflater::Full() {
  std::lock_guard lock(mutex_);
  return jobs_.size() >= MaxWorkers() + kQueued;
}

std::size_t ChunkDeflater::InFlight() {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::vector<char> ChunkDeflater::SpareBuffer() {
  std::lock_guard lock(mutex_);
  if (spare_.empty()) return {};
  std::vector<char> buffer = std::move(spare_.back());
  spare_.pop_back();
  buffer.clear();
  return buffer;
}

void ChunkDeflater::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto job = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return !j.started; });
    if (job == jobs_.end()) {
      if (stopping_) return;
      ++idle_;
      work_ready_.wait(lock);
      --idle_;
      continue;
    }
    Deflate(*job, lock);
  }
}

void ChunkDeflater::Deflate(Job& job, std::unique_lock<std::mutex>& lock) {
  job.started = true;
  std::vector<char> raw = std::move(job.raw);
  const uint64_t number = job.number;
  lock.unlock();
  // A stored chunk takes the buffer along; the writer gives it back. A
  // deflated one leaves it spare.
  DeflatedChunk chunk;
  std::vector<char> spare;
  if (HardlyShrinks(raw)) {
    chunk = StoredChunk(std::move(raw));
  } else {
    chunk = DeflateChunk(raw);
    spare = std::move(raw);
  }
  lock.lock();
  // Takes meanwhile moved the front on; a job is never taken before it is done.
  jobs_[static_cast<std::size_t>(number - jobs_.front().number)].done = std::move(chunk);
  if (spare.capacity() > 0 && spare_.size() < kSpare) spare_.push_back(std::move(spare));
  chunk_done_.notify_all();
}

void ChunkDeflater::GiveBack(std::vector<char> buffer) {
  std::lock_guard lock(mutex_);
  if (spare_.size() < kSpare) spare_.push_back(std::move(buffer));
}

}  // namespace nkm::capture
