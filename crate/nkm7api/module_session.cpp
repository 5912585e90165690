#include "module_session.h"

#include <algorithm>
#include <chrono>

#include "data_check.h"
#include "nkm/wire/module_config.h"
#include "nkm/wire/stream_word.h"

namespace nkm::module_client {

namespace {

// A waiting receive is woken when this many words have come, or fewer when it
// needs fewer, so it copies as the words arrive instead of all at the end.
constexpr std::size_t kWakeWords = std::size_t{1} << 16;

}  // namespace

int32_t ModuleSession::Config(double& rate, int32_t second_mark_mode, int32_t start_mark_mode) {
  wire::ConfigReply reply;
  const int32_t status =
      connection_.Call(wire::MessageType::kConfig,
                       wire::ConfigRequest{rate, second_mark_mode, start_mark_mode}, reply);
  if (status != NKM7_OK) return status;
  if (!wire::IsValidStreamRate(reply.stream_rate)) return NKM7_ERR_PROTOCOL;
  rate = reply.stream_rate;
  return NKM7_OK;
}

int32_t ModuleSession::Command(wire::MessageType type) {
  wire::StatusReply reply;
  return connection_.Call(type, wire::EmptyRequest{}, reply);
}

int32_t ModuleSession::ReadPort(uint32_t& value) {
  wire::ReadPortReply reply;
  const int32_t status =
      connection_.Call(wire::MessageType::kReadPort, wire::EmptyRequest{}, reply);
  if (status == NKM7_OK) value = reply.value;
  return status;
}

int32_t ModuleSession::StartStream() {
  return Command(wire::MessageType::kStreamStart);
}

int32_t ModuleSession::StopStream() {
  const int32_t status = Command(wire::MessageType::kStreamStop);
  connection_.ring().Poke();
  return status;
}

void ModuleSession::FollowStreamStart() {
  const uint64_t epoch = connection_.stream_epoch();
  if (epoch == seen_epoch_) return;
  seen_epoch_ = epoch;
  const uint64_t begin = connection_.stream_begin();
  StreamRing& ring = connection_.ring();
  ring.DiscardUpTo(begin);
  ring.TakeLossesBefore(begin, taken_losses_);
  checked_losses_.clear();
  next_counter_ = 0;
  packet_begin_ = packet_end_ = begin;
}

int32_t ModuleSession::Receive(uint32_t* data, uint32_t* marks, int32_t count, int32_t timeout_ms) {
  std::lock_guard lock(receive_mutex_);
  FollowStreamStart();
  if (connection_.stream_state() != StreamState::kRunning) return NKM7_ERR_NO_STREAM;
  StreamRing& ring = connection_.ring();
  const client::Deadline deadline = client::Clock::now() + std::chrono::milliseconds(timeout_ms);
  const auto wanted = static_cast<std::size_t>(count);
  packet_begin_ = ring.tail();
  std::size_t received = 0;
  for (;;) {
    const uint64_t pokes = ring.pokes();
    received += ring.Take(data + received, marks + received, wanted - received);
    if (received == wanted || connection_.failure() != 0 ||
        connection_.stream_state() != StreamState::kRunning || client::Clock::now() >= deadline) {
      break;
    }
    ring.WaitFor(ring.tail() + std::min(wanted - received, kWakeWords), pokes, deadline);
  }
  packet_end_ = packet_begin_ + received;
  if (received == 0 && connection_.failure() != 0) return connection_.failure();
  return static_cast<int32_t>(received);
}

int32_t ModuleSession::Check(const uint32_t* data, const uint32_t* marks, int32_t& count) {
  std::lock_guard lock(receive_mutex_);
  FollowStreamStart();
  const auto checked = static_cast<std::size_t>(count);
  std::size_t good = CountGoodWords(data, marks, checked, next_counter_);
  // A loss inside the checked words fails them from where it fell, whatever
  // the counter says (a gap of a multiple of its range leaves it in step).
  // Losses before the packet, of packets never checked, count at its start.
  const uint64_t end = std::min(packet_end_, packet_begin_ + checked);
  connection_.ring().TakeLossesBefore(end, taken_losses_);
  checked_losses_.clear();
  for (const StreamLoss& loss : taken_losses_) {
    const auto index =
        static_cast<int32_t>(loss.position > packet_begin_ ? loss.position - packet_begin_ : 0);
    if (!checked_losses_.empty() && checked_losses_.back().index == index) {
      checked_losses_.back().words += loss.words;
      checked_losses_.back().in_ring += loss.in_ring;
    } else {
      checked_losses_.push_back(LossPlace{index, loss.words, loss.in_ring});
    }
  }
  if (!checked_losses_.empty()) {
    good = std::min(good, static_cast<std::size_t>(checked_losses_.front().index));
  }
  if (checked_losses_.empty() && good == checked) {
    next_counter_ += static_cast<uint32_t>(checked);
    return NKM7_OK;
  }
  // One fault fails one check: the next packet is checked from this one's end.
  if (checked > 0) next_counter_ = (marks[checked - 1] & wire::kMarkCounterMask) + 1;
  count = static_cast<int32_t>(good);
  return NKM7_ERR_DATA_CHECK;
}

int32_t ModuleSession::LostWords(int32_t* index, uint64_t* words, int32_t max) {
  std::lock_guard lock(receive_mutex_);
  const std::size_t filled = std::min(checked_losses_.size(), static_cast<std::size_t>(max));
  for (std::size_t i = 0; i < filled; ++i) {
    index[i] = checked_losses_[i].index;
    words[i] = checked_losses_[i].words;
  }
  return static_cast<int32_t>(checked_losses_.size());
}

int32_t ModuleSession::LostWordsInRing(uint64_t* words, int32_t max) {
  std::lock_guard lock(receive_mutex_);
  const std::size_t filled = std::min(checked_losses_.size(), static_cast<std::size_t>(max));
  for (std::size_t i = 0; i < filled; ++i) words[i] = checked_losses_[i].in_ring;
  return static_cast<int32_t>(checked_losses_.size());
}

void ModuleSession::Close() {
  // A server that let the stop time out will not answer the close either: the
  // caller waits one time-out, not two.
  const bool answering =
      connection_.stream_state() == StreamState::kStopped || StopStream() != NKM7_ERR_TIMEOUT;
  if (answering) Command(wire::MessageType::kModuleClose);
  connection_.Shutdown();
}

}  // namespace nkm::module_client
