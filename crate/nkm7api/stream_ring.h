// The stream words between the reader thread (the one producer) and the
// receiving call (the one consumer): a data ring and a mark ring of the same
// size, written and read at the same positions. Positions count words since
// the ring was made and never wrap. The reader never waits on a full ring: a
// block that does not fit is dropped and the gap recorded (where it falls and
// how many words it lost), as is a gap the server left in the stream, so the
// data check reports each with its length even when the counter alone could
// not.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "nkm/client/deadline.h"

namespace nkm::module_client {

// Words that never reached the ring, before the word at `position`; of them,
// `in_ring` came from the server and found the ring full, so the consumer fell
// behind, where the rest the server never sent.
struct StreamLoss {
  uint64_t position = 0;
  uint64_t words = 0;
  uint64_t in_ring = 0;
};

class StreamRing {
 public:
  // About 210 ms of words at the highest stream rate, 20,000,000 words/s.
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 22;

  explicit StreamRing(std::size_t capacity = kDefaultCapacity);  // a power of two

  std::size_t capacity() const { return mask_ + 1; }

  // ---- Producer side
  std::size_t FreeWords() const;
  // Where `count` words (at most FreeWords()) go: the data ring's parts, then
  // the mark ring's, in the order a planar block carries them. Returns the
  // number of parts used.
  std::size_t WritableParts(std::size_t count, std::array<iovec, 4>& parts);
  void Publish(std::size_t count);
  // `words` words due at the head never arrived; losses at one position add up.
  void RecordLoss(uint64_t words);
  // `words` words came for the head and found no room.
  void RecordOverflow(uint64_t words);
  uint64_t head() const { return head_.load(std::memory_order_relaxed); }

  // ---- Consumer side
  // Copies up to `max` words from the tail and frees their place.
  std::size_t Take(uint32_t* data, uint32_t* marks, std::size_t max);
  // Drops everything before `position`.
  void DiscardUpTo(uint64_t position);
  uint64_t tail() const { return tail_.load(std::memory_order_relaxed); }
  // Moves the recorded gaps before `end` to `out` (emptied first), in order.
  void TakeLossesBefore(uint64_t end, std::vector<StreamLoss>& out);

  // ---- Waiting
  // The wake-up count: read it before looking at what to wait for, then wait
  // with it, so a Poke() in between is not missed.
  uint64_t pokes() const;
  // Waits until the head reaches `position`, a Poke() after `seen_pokes`, or
  // the deadline.
  void WaitFor(uint64_t position, uint64_t seen_pokes, client::Deadline deadline);
  // Wakes the consumer: the stream or the connection changed state.
  void Poke();

 private:
  const std::size_t mask_;
  std::unique_ptr<uint32_t[]> data_;
  std::unique_ptr<uint32_t[]> marks_;

  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};

  // The consumer's wait: the head position it waits for (max when none).
  std::atomic<uint64_t> wake_at_{UINT64_MAX};
  mutable std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  uint64_t pokes_ = 0;

  void AddLoss(uint64_t words, uint64_t in_ring);

  std::mutex loss_mutex_;
  std::atomic<bool> loss_recorded_{false};
  std::deque<StreamLoss> losses_;
};

}  // namespace nkm::module_client
