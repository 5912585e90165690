// Chunks of a capture deflated on worker threads while the stream runs, and
// handed back in the order they were given. A chunk that deflate would
// hardly shrink (random words) is handed back as it is, to be stored: a
// sample of it is deflated first, a small part of the whole, so such a
// stream costs its CRC and a copy instead of cores. The pool grows by one
// worker whenever a chunk waits for one, up to a cap, so a stream of slow
// lines uses one thread and words that deflate slowly at the top rate as
// many as they need. Where no thread can be had at all, Submit deflates on
// the calling thread.
//
// Memory is bounded: at most MaxWorkers() + kQueued chunks are held at once
// (raw or deflated). The caller takes the oldest (waiting for it) before it
// gives one more to a full pool; at a stream's rate that wait shows as the
// library's ring overflowing and so as a data-check failure that says the
// client fell behind, never as a silent loss.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zip_records.h"

namespace nkm::capture {

struct DeflatedChunk {
  // Raw deflate (no zlib or gzip wrapper), or with kZipStored the chunk as given.
  std::vector<char> bytes;
  uint16_t method = kZipDeflated;  // the zip entry's compression method
  uint32_t crc = 0;                // CRC-32 of the chunk as given
  uint64_t size = 0;               // its size as given
  bool failed = false;             // zlib refused it (out of memory)
};

// One chunk deflated on the calling thread; kept as it is (stored) only when
// deflate made it no smaller.
DeflatedChunk DeflateChunk(const std::vector<char>& raw);

class ChunkDeflater {
 public:
  ChunkDeflater();
  ~ChunkDeflater();
  ChunkDeflater(const ChunkDeflater&) = delete;
  ChunkDeflater& operator=(const ChunkDeflater&) = delete;

  // Queues `raw` (taken) for deflating. Only when not Full().
  void Submit(std::vector<char> raw);
  // True when the pool holds its most: Take the oldest before a Submit.
  bool Full();
  // The oldest chunk not yet taken, once it is deflated: at once when
  // `wait` is false (empty if it is not done), else waiting for it. Empty
  // when none is in flight.
  std::optional<DeflatedChunk> Take(bool wait);
  // Chunks given and not yet taken.
  std::size_t InFlight();
  // A free buffer of a chunk's size to fill, one given back by a worker
  // where there is one, so that the pages of a 5-MiB chunk are not faulted
  // in afresh for every chunk.
  std::vector<char> SpareBuffer();
  // A stored chunk's bytes, written out: kept as a spare buffer where there
  // is room for one.
  void GiveBack(std::vector<char> buffer);

  // Chunks that may wait for a worker: at the top rate about 0.8 s of words,
  // so that a busy machine taking the cores for a moment costs no word
  // (with the workers' own, at most about 240 MiB raw and deflated).
  static constexpr std::size_t kQueued = 16;
  // Buffers kept for reuse.
  static constexpr std::size_t kSpare = 4;
  static std::size_t MaxWorkers();

 private:
  struct Job {
    std::vector<char> raw;
    std::optional<DeflatedChunk> done;
    bool started = false;
    uint64_t number = 0;  // consecutive: a job's place is its number less the front's
  };
  void Work();
  // Starts one more worker; false when no thread could be had.
  bool StartWorker();
  // Deflates `job` with the lock let go meanwhile, and puts the result in
  // the job's place (which Takes may have moved on by then).
  void Deflate(Job& job, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable chunk_done_;
  std::deque<Job> jobs_;  // in the order given; the front is the next to take
  std::vector<std::vector<char>> spare_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  uint64_t next_number_ = 0;
  bool stopping_ = false;
};

}  // namespace nkm::capture
