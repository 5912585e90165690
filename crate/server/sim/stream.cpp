#include "sim/stream.h"

#include <algorithm>
#include <cstring>

#include "nkm/wire/le.h"
#include "nkm/wire/messages.h"

namespace nkm::server {

namespace {

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// Blocks produced per call at most: 32 full blocks is 1 Mi words, a few ms of
// work, after which the other connections get their turn.
constexpr int kBlocksPerTurn = 32;
// A stream wakes when a batch of 10 ms of words is due, or its next word at
// low rates: few large frames at high rates, and many streams cost the thread
// little (a wake-up and a write each, 100 times a second at most).
constexpr auto kBatchInterval = std::chrono::milliseconds(10);

}  // namespace

std::string DescribeStreamFault(const StreamFault& fault) {
  switch (fault.kind) {
    case StreamFault::Kind::kDrop:
      return "dropped stream word";
    case StreamFault::Kind::kCorrupt:
      return "corrupted stream word";
    case StreamFault::Kind::kStall:
      return "stream stall of " + std::to_string(fault.stall_ms) + " ms";
    case StreamFault::Kind::kGlitch:
      return "glitch on line " + std::to_string(fault.line);
  }
  return "stream fault";
}

void Stream::Start(const PortPattern& pattern, uint32_t rate, bool unthrottled,
                   Clock::time_point now, Clock::time_point crate_clock) {
  const std::lock_guard lock(mutex_);
  generator_.Start(pattern);
  running_ = true;
  unthrottled_ = unthrottled;
  rate_ = std::max<uint32_t>(rate, 1);
  crate_clock_ = std::min(crate_clock, now);
  // The first tick at or after now.
  first_tick_ = TicksBy(now);
  if (TickTime(first_tick_) < now) ++first_tick_;
  stalled_for_ = {};
  told_marks_lost_ = false;
  stalled_until_ = now;
  dropped_ = 0;
  told_skipping_ = false;
  word_faults_.clear();
  stalls_.clear();
}

void Stream::Stop() {
  const std::lock_guard lock(mutex_);
  if (!running_) return;
  running_ = false;
  ClearFaultsLocked();
  log_.Line(label_ + ": stream stopped after " + std::to_string(generator_.generated()) +
            " words, " + std::to_string(dropped_) + " dropped for a full queue");
}

bool Stream::running() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

std::size_t Stream::armed_faults() const {
  const std::lock_guard lock(mutex_);
  return word_faults_.size() + stalls_.size();
}

void Stream::MarkTogether(std::vector<MarkInput> inputs, uint32_t flag, Clock::time_point now) {
  // In one order, so two callers never hold each other's locks; a stream's
  // own turn takes its lock alone.
  std::ranges::sort(inputs, {}, &MarkInput::stream);
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(inputs.size());
  const Stream* last = nullptr;
  for (const MarkInput& input : inputs) {
    if (input.stream != last) locks.emplace_back(input.stream->mutex_);
    last = input.stream;
  }
  Clock::time_point instant = now;
  for (const MarkInput& input : inputs) {
    const Stream& s = *input.stream;
    if (s.running_)
      instant = std::max(instant, s.TickTime(s.first_tick_ + s.generator_.generated()));
  }
  for (const MarkInput& input : inputs) {
    Stream& s = *input.stream;
    if (!s.running_) continue;
    const uint64_t ticks = s.TicksBy(instant);
    const uint64_t word = (ticks > s.first_tick_ ? ticks - s.first_tick_ : 0) + input.late_words;
    if (s.generator_.MarkAt(word, flag) || s.told_marks_lost_) continue;
    s.told_marks_lost_ = true;
    s.log_.Line(s.label_ + ": a mark for counter " + std::to_string(word) +
                " is lost: " + std::to_string(StreamGenerator::kMaxPendingMarks) +
                " marks wait for words not yet made");
  }
}

uint64_t Stream::generated() const {
  const std::lock_guard lock(mutex_);
  return generator_.generated();
}

uint64_t Stream::dropped() const {
  const std::lock_guard lock(mutex_);
  return dropped_;
}

void Stream::CountDropped(uint64_t words) {
  const std::lock_guard lock(mutex_);
  dropped_ += words;
}

uint32_t Stream::rate() const {
  const std::lock_guard lock(mutex_);
  return rate_;
}

uint32_t Stream::paced_rate() const {
  const std::lock_guard lock(mutex_);
  return unthrottled_ ? 0 : rate_;
}

void Stream::Arm(const StreamFault& fault) {
  const std::lock_guard lock(mutex_);
  const uint64_t word = generator_.generated() + fault.after;
  switch (fault.kind) {
    case StreamFault::Kind::kStall:
      stalls_.emplace(word, fault.stall_ms);
      return;
    case StreamFault::Kind::kDrop:
      generator_.Arm(WordFault::kDrop, fault.after);
      break;
    case StreamFault::Kind::kCorrupt:
      generator_.Arm(WordFault::kCorrupt, fault.after);
      break;
    case StreamFault::Kind::kGlitch:
      generator_.Arm(WordFault::kGlitch, fault.after, fault.line);
      break;
  }
  word_faults_.emplace(word, fault);
}

void Stream::ClearFaults() {
  const std::lock_guard lock(mutex_);
  ClearFaultsLocked();
}

void Stream::ClearFaultsLocked() {
  word_faults_.clear();
  stalls_.clear();
  generator_.ClearFaults();
}

// Whole seconds and the rest apart, so that a clock of years at 20 M words/s
// stays within 64 bits.
uint64_t Stream::TicksBy(Clock::time_point t) const {
  if (t <= crate_clock_) return 0;
  const auto elapsed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t - crate_clock_).count());
  return rate_ * (elapsed / kNanosPerSecond) +
         rate_ * (elapsed % kNanosPerSecond) / kNanosPerSecond;
}

// Rounded up, so that TicksBy(TickTime(n)) is n.
Stream::Clock::time_point Stream::TickTime(uint64_t tick) const {
  const uint64_t nanos =
      (tick / rate_) * kNanosPerSecond + ((tick % rate_) * kNanosPerSecond + rate_ - 1) / rate_;
  return crate_clock_ + std::chrono::nanoseconds(nanos);
}

// Word i takes the clock's tick first_tick_ + i and is due once it is over.
uint64_t Stream::DueBy(Clock::time_point now) const {
  const uint64_t ticks = TicksBy(now - stalled_for_);
  return ticks > first_tick_ ? ticks - first_tick_ : 0;
}

Stream::Clock::time_point Stream::TimeOfWord(uint64_t word) const {
  return TickTime(first_tick_ + word) + stalled_for_;
}

void Stream::ReportFiredWordFaults() {
  const auto fired = word_faults_.lower_bound(generator_.generated());
  for (auto it = word_faults_.begin(); it != fired; ++it) {
    log_.Line(label_ + ": fault fired: " + DescribeStreamFault(it->second) + " at counter " +
              std::to_string(it->first));
  }
  word_faults_.erase(word_faults_.begin(), fired);
}

// One stall at a time: stalls armed on the same word follow each other, each
// for its own length.
bool Stream::StartStallIfDue(Clock::time_point now) {
  const uint64_t generated = generator_.generated();
  if (stalls_.empty() || stalls_.begin()->first > generated) return false;
  const uint32_t ms = stalls_.begin()->second;
  stalls_.erase(stalls_.begin());
  const auto length = std::chrono::milliseconds(ms);
  stalled_until_ = now + length;
  stalled_for_ += length;
  log_.Line(label_ + ": fault fired: " + DescribeStreamFault({StreamFault::Kind::kStall, 0, ms}) +
            " at counter " + std::to_string(generated));
  return true;
}

void Stream::Produce(Clock::time_point now, StreamSink& sink) {
  const std::lock_guard lock(mutex_);
  if (!running_ || now < stalled_until_) return;
  if (StartStallIfDue(now)) return;

  uint64_t target = unthrottled_ ? UINT64_MAX : DueBy(now);
  if (!stalls_.empty()) target = std::min(target, stalls_.begin()->first);

  for (int block = 0; block < kBlocksPerTurn && generator_.generated() < target; ++block) {
    // A block ends at a dropped word, so that its sent words are consecutive
    // and the next block's position shows the gap where the counter jumps.
    const uint64_t next_drop = generator_.NextDrop();
    const uint64_t drop_end = next_drop == UINT64_MAX ? UINT64_MAX : next_drop + 1;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(
        std::min(target, drop_end) - generator_.generated(), wire::kMaxStreamBlockWords));
    const std::size_t frame_bytes = wire::kHeaderSize + wire::StreamBlockPayloadLength(count);
    if (!sink.HasRoomForBlock(frame_bytes)) {
      if (unthrottled_) break;
      if (!told_skipping_) {
        told_skipping_ = true;
        log_.Line(label_ + ": client does not keep up, dropping stream blocks from counter " +
                  std::to_string(generator_.generated()));
      }
      generator_.Skip(count);
      dropped_ += count;
      continue;
    }
    SendBlock(count, sink);
  }
  ReportFiredWordFaults();
  StartStallIfDue(now);
}

void Stream::SendBlock(uint32_t count, StreamSink& sink) {
  // The words are generated in place in the frame, laid out as
  // wire::EncodeStreamBlock lays it out, so no word is copied on the way. A
  // reused buffer of the same size is not cleared first.
  std::vector<uint8_t> frame = sink.TakeBlockBuffer();
  frame.resize(wire::kHeaderSize + wire::StreamBlockPayloadLength(count));
  uint8_t* payload = frame.data() + wire::kHeaderSize;
  uint8_t* data = payload + wire::kStreamBlockPrefix;
  const uint64_t first_word = generator_.generated();
  const uint32_t sent = generator_.Generate(count, data, data + 4 * std::size_t{count});
  if (sent == 0) return;
  if (sent < count) {
    std::memmove(data + 4 * std::size_t{sent}, data + 4 * std::size_t{count},
                 4 * std::size_t{sent});
    frame.resize(wire::kHeaderSize + wire::StreamBlockPayloadLength(sent));
  }
  wire::FrameHeader header;
  header.type = wire::MessageType::kStreamBlock;
  header.payload_length = wire::StreamBlockPayloadLength(sent);
  wire::EncodeHeader(header,
                     std::span<uint8_t, wire::kHeaderSize>(frame.data(), wire::kHeaderSize));
  wire::StoreLe32(payload, sent);
  wire::StoreLe64(payload + 4, first_word);
  sink.SendBlock(std::move(frame));
}

Stream::Clock::time_point Stream::NextWake(Clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  if (now < stalled_until_) return stalled_until_;
  if (unthrottled_) return now + kBatchInterval;
  const uint64_t generated = generator_.generated();
  if (DueBy(now) > generated) {
    // Behind, or held back by a full queue: come back soon but not at once, so
    // the writes in flight get the thread.
    return now + std::chrono::microseconds(200);
  }
  const uint64_t batch = std::max<uint64_t>(1, rate_ * kBatchInterval.count() / 1000);
  return std::max(TimeOfWord(generated + batch), now + std::chrono::microseconds(100));
}

}  // namespace nkm::server
