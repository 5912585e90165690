/*
 * Passes words from one producer thread to one consumer without a lock on the data path. The
 * producer asks for free room, fills the parts it is given and then publishes them by moving the
 * head; the consumer copies from the tail and moves it to free the room. Gaps travel beside the
 * words in a locked queue, keyed by head position. A mutex and condition variable serve only a
 * consumer that has to wait.
 */
#include "stream_ring.h"

#include <algorithm>
#include <cstring>

namespace nkm::module_client {

namespace {

// The gaps of a stream that is not being checked; past this many a further
// gap's words go to the last one kept, so the words lost stay counted whole
// while the memory stays bounded.
constexpr std::size_t kMaxRecordedLosses = 1024;

}  // namespace

StreamRing::StreamRing(std::size_t capacity)
    : mask_(capacity - 1), data_(new uint32_t[capacity]), marks_(new uint32_t[capacity]) {}

std::size_t StreamRing::FreeWords() const {
  // The acquire pairs with the release in Take(): room counted as free has been copied out
  // already.
  const uint64_t used =
      head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire);
  return capacity() - static_cast<std::size_t>(used);
}

std::size_t StreamRing::WritableParts(std::size_t count, std::array<iovec, 4>& parts) {
  const std::size_t start = static_cast<std::size_t>(head()) & mask_;
  // With a capacity of 8, the head at 6 and 5 words, `first` is 2 and `second` 3, which makes four
  // parts; without a wrap there are two.
  const std::size_t first = std::min(count, capacity() - start);
  const std::size_t second = count - first;
  std::size_t used = 0;
  for (uint32_t* ring : {data_.get(), marks_.get()}) {
    parts[used++] = iovec{ring + start, first * sizeof(uint32_t)};
    if (second > 0) parts[used++] = iovec{ring, second * sizeof(uint32_t)};
  }
  return used;
}

void StreamRing::Publish(std::size_t count) {
  const uint64_t head = head_.load(std::memory_order_relaxed) + count;
  head_.store(head, std::memory_order_seq_cst);
  // WaitFor() stores wake_at_ and then reads the head, the reverse of the order here; with both
  // sequentially consistent, one side must see the other. Taking the mutex keeps the notify from
  // falling between the waiter's test and its sleep.
  if (head >= wake_at_.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(wait_mutex_);
    wait_cv_.notify_one();
  }
}

void StreamRing::RecordLoss(uint64_t words) {
  AddLoss(words, 0);
}

void StreamRing::RecordOverflow(uint64_t words) {
  AddLoss(words, words);
}

void StreamRing::AddLoss(uint64_t words, uint64_t in_ring) {
  std::lock_guard lock(loss_mutex_);
  const uint64_t position = head();
  // An overflow of 100 words and a server gap of 50 at one head become one entry: 150 words, 100
  // of them in_ring.
  if (!losses_.empty() &&
      (losses_.back().position == position || losses_.size() >= kMaxRecordedLosses)) {
    losses_.back().words += words;
    losses_.back().in_ring += in_ring;
  } else {
    losses_.push_back(StreamLoss{position, words, in_ring});
  }
  loss_recorded_.store(true, std::memory_order_release);
}

std::size_t StreamRing::Take(uint32_t* data, uint32_t* marks, std::size_t max) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const std::size_t available =
      static_cast<std::size_t>(head_.load(std::memory_order_acquire) - tail);
  const std::size_t count = std::min(available, max);
  if (count == 0) return 0;
  const std::size_t start = static_cast<std::size_t>(tail) & mask_;
  const std::size_t first = std::min(count, capacity() - start);
  std::memcpy(data, data_.get() + start, first * sizeof(uint32_t));
  std::memcpy(marks, marks_.get() + start, first * sizeof(uint32_t));
  std::memcpy(data + first, data_.get(), (count - first) * sizeof(uint32_t));
  std::memcpy(marks + first, marks_.get(), (count - first) * sizeof(uint32_t));
  tail_.store(tail + count, std::memory_order_release);
  return count;
}

void StreamRing::DiscardUpTo(uint64_t position) {
  const uint64_t tail = tail_.load(std::memory_order_relaxed);
  const uint64_t head = head_.load(std::memory_order_acquire);
  // The tail never moves back, nor past what has been published.
  tail_.store(std::clamp(position, tail, head), std::memory_order_release);
}

void StreamRing::TakeLossesBefore(uint64_t end, std::vector<StreamLoss>& out) {
  out.clear();
  if (!loss_recorded_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(loss_mutex_);
  // A gap exactly at `end` stays queued: it lies before the next packet's first word.
  while (!losses_.empty() && losses_.front().position < end) {
    out.push_back(losses_.front());
    losses_.pop_front();
  }
  loss_recorded_.store(!losses_.empty(), std::memory_order_release);
}

uint64_t StreamRing::pokes() const {
  std::lock_guard lock(wait_mutex_);
  return pokes_;
}

void StreamRing::WaitFor(uint64_t position, uint64_t seen_pokes, client::Deadline deadline) {
  std::unique_lock lock(wait_mutex_);
  wake_at_.store(position, std::memory_order_seq_cst);
  const auto ready = [&] {
    return head_.load(std::memory_order_seq_cst) >= position || pokes_ != seen_pokes;
  };
  // An endless wait uses no clock, so the maximum time point enters no time arithmetic.
  if (deadline == client::Deadline::max()) {
    wait_cv_.wait(lock, ready);
  } else {
    wait_cv_.wait_until(lock, deadline, ready);
  }
  wake_at_.store(UINT64_MAX, std::memory_order_relaxed);
}

void StreamRing::Poke() {
  std::lock_guard lock(wait_mutex_);
  ++pokes_;
  wait_cv_.notify_all();
}

}  // namespace nkm::module_client
