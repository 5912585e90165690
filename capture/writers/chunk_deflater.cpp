#include "chunk_deflater.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <system_error>

namespace nkm::capture {

namespace {

// Deflate's fastest level: the samples of slow lines still pack to a few per
// cent, and random words (which nothing packs) cost the fewest cores.
constexpr int kDeflateLevel = 1;
// Negative window bits: raw deflate, as a zip entry holds it.
constexpr int kRawWindowBits = -15;
constexpr int kMemoryLevel = 8;

}  // namespace

DeflatedChunk DeflateChunk(const std::vector<char>& raw) {
  DeflatedChunk chunk;
  chunk.size = raw.size();
  const auto* in = reinterpret_cast<const Bytef*>(raw.data());
  chunk.crc = static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), in, raw.size()));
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
  DeflatedChunk chunk = DeflateChunk(raw);
  lock.lock();
  // Takes meanwhile moved the front on; a job is never taken before it is done.
  jobs_[static_cast<std::size_t>(number - jobs_.front().number)].done = std::move(chunk);
  if (spare_.size() < kSpare) spare_.push_back(std::move(raw));
  chunk_done_.notify_all();
}

}  // namespace nkm::capture
