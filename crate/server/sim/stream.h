// One connection's stream: paced by its crate's clock (words due = the
// clock's ticks at the stream's rate since the stream's first - generated), built in blocks of up
// to 32768 words, handed to a sink that may refuse a block when its client does not keep up. A
// refused block's words are skipped, not delayed, so a slow client costs nobody else anything and
// its data check sees the gap.
//
// The connection that owns a stream produces it on its own thread; the
// control side arms faults and reads its counters from others, so the state
// sits behind the stream's own lock. The lock is held while a turn's words
// are generated, never while anything else is waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nkm/wire/crate_facts.h"
#include "sim/log.h"
#include "sim/stream_generator.h"

namespace nkm::server {

struct StreamFault {
  enum class Kind : uint8_t { kDrop, kCorrupt, kStall, kGlitch };
  Kind kind = Kind::kDrop;
  uint64_t after = 0;     // words from now (from stream start when armed before it)
  uint32_t stall_ms = 0;  // kStall
  unsigned line = 0;      // kGlitch
};

std::string DescribeStreamFault(const StreamFault& fault);

class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // False when the client's queue has no room for a frame of that many bytes.
  virtual bool HasRoomForBlock(std::size_t frame_bytes) = 0;
  // A buffer to build a block in, reused so no block allocates: it may hold an
  // earlier block, which is overwritten.
  virtual std::vector<uint8_t> TakeBlockBuffer() = 0;
  virtual void SendBlock(std::vector<uint8_t>&& frame) = 0;
};

class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  // `label` names the client and module in log lines.
  Stream(Log& log, std::string label) : log_(log), label_(std::move(label)) {}

  // Unthrottled streams send whenever the sink has room, whatever the rate.
  // `crate_clock` is when the crate's clock stood at 0: every stream of a
  // crate counts its words on it, word 0 at the clock's first tick of this
  // rate after `now`, so two streams at one rate sample at the same instants.
  void Start(const PortPattern& pattern, uint32_t rate, bool unthrottled, Clock::time_point now,
             Clock::time_point crate_clock);
  // Logs the stream's totals.
  void Stop();
  bool running() const;

  void Arm(const StreamFault& fault);
  void ClearFaults();
  // Faults armed and not yet fired: what this stream holds of the cap.
  std::size_t armed_faults() const;

  // A mark at the inputs of the streams' modules, each landing `late_words`
  // after the word of its instant. The instant is one for all of them: `now`,
  // or later when one of them has sent the word of `now` already (an
  // unthrottled stream runs ahead of the clock), so that each gets the word
  // its own clock gives, however far apart their turns run. Streams that do
  // not run are passed over. Takes every stream's lock at once: a caller holds
  // no stream's lock.
  struct MarkInput {
    Stream* stream = nullptr;
    uint64_t late_words = 0;
  };
  static void MarkTogether(std::vector<MarkInput> inputs, uint32_t flag, Clock::time_point now);

  // Sends what is due by `now`, a bounded amount per call so other clients get
  // their turn; NextWake tells when to call again.
  void Produce(Clock::time_point now, StreamSink& sink);
  Clock::time_point NextWake(Clock::time_point now) const;

  uint64_t generated() const;
  uint64_t dropped() const;
  // Words of blocks made and then dropped before they were written (a queue
  // over its share of the server's memory): in the totals with the skipped.
  void CountDropped(uint64_t words);
  uint32_t rate() const;
  // The rate the stream is paced at; 0 when it is unthrottled.
  uint32_t paced_rate() const;

 private:
  void ClearFaultsLocked();
  uint64_t DueBy(Clock::time_point now) const;
  Clock::time_point TimeOfWord(uint64_t word) const;
  // The crate clock's ticks at this rate by `t`, and the first instant of a tick.
  uint64_t TicksBy(Clock::time_point t) const;
  Clock::time_point TickTime(uint64_t tick) const;
  void SendBlock(uint32_t count, StreamSink& sink);
  void ReportFiredWordFaults();
  bool StartStallIfDue(Clock::time_point now);

  mutable std::mutex mutex_;
  Log& log_;
  std::string label_;
  StreamGenerator generator_;
  bool running_ = false;
  bool unthrottled_ = false;
  uint32_t rate_ = wire::kDefaultStreamRate;
  Clock::time_point crate_clock_{};
  uint64_t first_tick_ = 0;        // the crate clock's tick of word 0
  Clock::duration stalled_for_{};  // every stall so far: the sending lags the clock by it
  bool told_marks_lost_ = false;   // the first mark past the bound is logged
  Clock::time_point stalled_until_{};
  uint64_t dropped_ = 0;
  bool told_skipping_ = false;  // the first skip of this stream is logged
  // Keyed by the counter position each hits, so only the next one is looked
  // at however many are armed. The word faults act in the generator; these
  // are kept to log each as it fires.
  std::multimap<uint64_t, StreamFault> word_faults_;
  std::multimap<uint64_t, uint32_t> stalls_;  // their lengths in ms
};

}  // namespace nkm::server
