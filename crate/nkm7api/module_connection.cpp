#include "module_connection.h"

#include <atomic>

#include "nkm/client/quiet_thread.h"
#include "nkm/wire/le.h"

namespace nkm::module_client {

ModuleConnection::ModuleConnection(TModuleRecord* record, std::chrono::milliseconds timeout,
                                   std::size_t ring_words)
    : record_(record), timeout_(timeout), ring_(ring_words) {}

ModuleConnection::~ModuleConnection() {
  Shutdown();
}

int32_t ModuleConnection::Open(uint32_t address, uint16_t port, const wire::Serial& serial,
                               uint8_t slot, bool reader_thread) {
  const client::Deadline deadline = client::DeadlineAfter(timeout_);
  const int32_t greeted =
      exchange_.Greet(client::TargetFor(address), port, wire::ClientRole::kModuleClient, deadline);
  if (greeted != NKM7_OK) return greeted;
  std::vector<uint8_t> payload;
  const int32_t called = exchange_.Call(wire::MessageType::kModuleOpen,
                                        wire::ModuleOpenRequest{serial, slot}, payload, deadline);
  if (called != NKM7_OK) return called;
  wire::StatusReply reply;
  const int32_t status = client::DecodeReply(payload, reply);
  if (status != NKM7_OK && status != NKM7_ERR_MODULE_BUSY) return status;
  // The counters count from this open on; the reader keeps them from here.
  std::atomic_ref<uint32_t>(record_->TimeMarks).store(0, std::memory_order_release);
  next_id_ = exchange_.next_id();
  last_sent_id_ = next_id_ - 1;
  if (reader_thread) reader_ = client::QuietThread([this] { ReadFrames(); });
  return status;
}

void ModuleConnection::Shutdown() {
  socket_.Shutdown();
  if (reader_.joinable()) reader_.join();
}

void ModuleConnection::Fail(int32_t code) {
  int32_t none = 0;
  failure_.compare_exchange_strong(none, code, std::memory_order_acq_rel);
  socket_.Shutdown();
  {
    std::lock_guard lock(reply_mutex_);
    reply_cv_.notify_all();
  }
  ring_.Poke();
}

int32_t ModuleConnection::Send(wire::MessageType type, const std::vector<uint8_t>& frame,
                               std::vector<uint8_t>& reply) {
  if (const int32_t failed = failure()) return failed;
  const uint32_t id = next_id_++;
  {
    std::lock_guard lock(reply_mutex_);
    awaited_id_ = id;
    last_sent_id_ = id;
    awaited_type_ = wire::ReplyTo(type);
    reply_ready_ = false;
    // A stop holds from the moment it is sent, whatever becomes of its reply:
    // the caller wants no more words either way.
    if (type == wire::MessageType::kStreamStop)
      stream_state_.store(StreamState::kStopping, std::memory_order_release);
  }
  const client::Deadline deadline = client::DeadlineAfter(timeout_);
  const client::IoStatus sent = socket_.SendAll(frame, deadline);
  std::unique_lock lock(reply_mutex_);
  if (sent != client::IoStatus::kOk) {
    awaited_id_ = 0;
    lock.unlock();
    // Part of the request may be out: the server would read the next one askew.
    Fail(NKM7_ERR_CONNECTION_LOST);
    return sent == client::IoStatus::kTimeout ? NKM7_ERR_TIMEOUT : failure();
  }
  reply_cv_.wait_until(lock, deadline, [&] { return reply_ready_ || failure() != 0; });
  awaited_id_ = 0;
  if (reply_ready_) {
    reply = std::move(reply_payload_);
    return NKM7_OK;
  }
  if (const int32_t failed = failure()) return failed;
  return NKM7_ERR_TIMEOUT;
}

void ModuleConnection::ReadFrames() {
  client::FrameReader& reader = exchange_.reader();
  std::vector<uint8_t> payload;
  for (;;) {
    wire::FrameHeader header;
    const client::ReadStatus status = reader.ReadHeader(header, client::Deadline::max());
    if (status == client::ReadStatus::kBadFrame) return Fail(NKM7_ERR_PROTOCOL);
    if (status != client::ReadStatus::kOk) return Fail(NKM7_ERR_CONNECTION_LOST);

    if (header.type == wire::MessageType::kStreamBlock) {
      if (!ReadStreamBlock(header)) return;
      continue;
    }
    if (reader.ReadPayload(header.payload_length, payload, client::Deadline::max()) !=
        client::ReadStatus::kOk) {
      return Fail(NKM7_ERR_CONNECTION_LOST);
    }
    if (header.type == wire::MessageType::kMarks && header.request_id == 0) {
      wire::MarksPush marks;
      if (!wire::DecodeWholePayload(payload, marks)) return Fail(NKM7_ERR_PROTOCOL);
      std::atomic_ref<uint32_t>(record_->TimeMarks)
          .store(marks.time_marks, std::memory_order_release);
      continue;
    }
    if (!wire::IsReply(header.type) || !Route(header, payload)) return Fail(NKM7_ERR_PROTOCOL);
  }
}

bool ModuleConnection::ReadStreamBlock(const wire::FrameHeader& header) {
  client::FrameReader& reader = exchange_.reader();
  if (header.request_id != 0 || header.payload_length < wire::kStreamBlockPrefix) {
    Fail(NKM7_ERR_PROTOCOL);
    return false;
  }
  if (reader.Stage(wire::kStreamBlockPrefix, client::Deadline::max()) != client::ReadStatus::kOk) {
    Fail(NKM7_ERR_CONNECTION_LOST);
    return false;
  }
  const uint32_t count = wire::LoadLe32(reader.staged());
  const uint64_t first_word = wire::LoadLe64(reader.staged() + 4);
  if (!wire::IsValidStreamBlock(header.payload_length, count) ||
      first_word > wire::kMaxStreamPosition) {
    Fail(NKM7_ERR_PROTOCOL);
    return false;
  }
  reader.Consume(wire::kStreamBlockPrefix);

  const bool running = stream_state() == StreamState::kRunning;
  if (running) {
    // A stream's words never go back; words it passed over are lost here,
    // however many they were.
    if (first_word < next_stream_word_) {
      Fail(NKM7_ERR_PROTOCOL);
      return false;
    }
    if (first_word > next_stream_word_) ring_.RecordLoss(first_word - next_stream_word_);
    next_stream_word_ = first_word + count;
  }
  client::ReadStatus status;
  if (running && ring_.FreeWords() >= count) {
    std::array<iovec, 4> parts;
    const std::size_t used = ring_.WritableParts(count, parts);
    status = reader.ReadInto(std::span(parts.data(), used), client::Deadline::max());
    if (status == client::ReadStatus::kOk) ring_.Publish(count);
  } else {
    status = reader.Skip(header.payload_length - wire::kStreamBlockPrefix, client::Deadline::max());
    if (running) ring_.RecordOverflow(count);
  }
  if (status != client::ReadStatus::kOk) {
    Fail(NKM7_ERR_CONNECTION_LOST);
    return false;
  }
  return true;
}

bool ModuleConnection::Route(const wire::FrameHeader& header, std::vector<uint8_t>& payload) {
  std::lock_guard lock(reply_mutex_);
  if (header.request_id == 0 || header.request_id > last_sent_id_) return false;
  // The late reply of a call that timed out changes nothing: its caller was
  // told the request failed, so a stream start that comes too late must not
  // turn a stop made since back into running, nor a late stop end a stream
  // started since.
  if (header.request_id != awaited_id_) return true;
  if (header.type != awaited_type_) return false;
  FollowStream(header.type, payload);
  reply_payload_ = std::move(payload);
  reply_ready_ = true;
  reply_cv_.notify_all();
  return true;
}

// The stream follows the replies its caller still waits for, as they arrive,
// in order with the blocks, so no block of a new stream is dropped and none of
// an old one kept. Under reply_mutex_, as every change of the stream's state.
void ModuleConnection::FollowStream(wire::MessageType reply_type,
                                    const std::vector<uint8_t>& payload) {
  wire::StatusReply reply;
  if (reply_type == wire::ReplyTo(wire::MessageType::kStreamStart)) {
    if (client::DecodeReply(payload, reply) != NKM7_OK) return;
    // The old stream's gaps go with its words, those at the head (the blocks
    // it lost last) too, so that none is taken for a gap of the new one.
    std::vector<StreamLoss> old_losses;
    ring_.TakeLossesBefore(ring_.head() + 1, old_losses);
    stream_begin_.store(ring_.head(), std::memory_order_release);
    next_stream_word_ = 0;
    stream_epoch_.fetch_add(1, std::memory_order_acq_rel);
    stream_state_.store(StreamState::kRunning, std::memory_order_release);
  } else if (reply_type == wire::ReplyTo(wire::MessageType::kStreamStop)) {
    stream_state_.store(StreamState::kStopped, std::memory_order_release);
    ring_.Poke();
  }
}

}  // namespace nkm::module_client
