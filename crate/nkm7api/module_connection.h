// The connection of one open module and its reader thread. The reader routes
// each reply to the call waiting for it, moves stream blocks into the stream
// ring and keeps the record's TimeMarks current; the calls send their requests
// themselves, one at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "nkm/client/exchange.h"
#include "nkm/client/reply.h"
#include "nkm/client/socket.h"
#include "nkm/wire/messages.h"
#include "nkm7api.h"
#include "stream_ring.h"

namespace nkm::module_client {

// Changed only under reply_mutex_: when a StreamStop is sent, and when the
// reply of a StreamStart or StreamStop arrives while its call still waits.
enum class StreamState : uint8_t {
  kStopped,
  kRunning,   // from the StreamStart reply on, blocks go into the ring
  kStopping,  // StreamStop sent: blocks up to its reply are dropped
};

class ModuleConnection {
 public:
  // Each request waits at most `timeout` for its reply.
  ModuleConnection(TModuleRecord* record, std::chrono::milliseconds timeout,
                   std::size_t ring_words = StreamRing::kDefaultCapacity);
  ~ModuleConnection();
  ModuleConnection(const ModuleConnection&) = delete;
  ModuleConnection& operator=(const ModuleConnection&) = delete;

  // Connects, greets and opens the module in the slot. On NKM7_OK and
  // NKM7_ERR_MODULE_BUSY the module is open and the reader runs: on a thread
  // of its own, or, without `reader_thread`, wherever the caller runs
  // ReadFrames() (a test that feeds the connection in process).
  int32_t Open(uint32_t address, uint16_t port, const wire::Serial& serial, uint8_t slot,
               bool reader_thread = true);
  // The reader: handles the frames that come until the connection ends.
  void ReadFrames();

  // Sends the request and waits for its reply within the request time-out.
  // Returns the reply's status, or NKM7_ERR_TIMEOUT, NKM7_ERR_PROTOCOL and the
  // connection codes.
  template <class Request, class Reply>
  int32_t Call(wire::MessageType type, const Request& request, Reply& reply) {
    std::lock_guard lock(request_mutex_);
    std::vector<uint8_t> payload;
    const int32_t called = Send(type, wire::MakeFrame(type, next_id_, request), payload);
    if (called != NKM7_OK) return called;
    const int32_t status = client::DecodeReply(payload, reply);
    if (status == NKM7_ERR_PROTOCOL) Fail(NKM7_ERR_PROTOCOL);
    return status;
  }

  // 0 while the connection is up, else what ended it: NKM7_ERR_CONNECTION_LOST
  // or NKM7_ERR_PROTOCOL.
  int32_t failure() const { return failure_.load(std::memory_order_acquire); }

  StreamRing& ring() { return ring_; }
  StreamState stream_state() const { return stream_state_.load(std::memory_order_acquire); }
  // Counts the streams started; the ring position where the last one begins.
  uint64_t stream_epoch() const { return stream_epoch_.load(std::memory_order_acquire); }
  uint64_t stream_begin() const { return stream_begin_.load(std::memory_order_acquire); }

  // Ends the connection and joins the reader.
  void Shutdown();
  // In the child of a fork: lets go of the child's copy of the connection.
  void ReleaseInherited() { socket_.CloseDescriptor(); }

 private:
  int32_t Send(wire::MessageType type, const std::vector<uint8_t>& frame,
               std::vector<uint8_t>& reply);
  void Fail(int32_t code);
  bool ReadStreamBlock(const wire::FrameHeader& header);
  bool Route(const wire::FrameHeader& header, std::vector<uint8_t>& payload);
  void FollowStream(wire::MessageType reply_type, const std::vector<uint8_t>& payload);

  TModuleRecord* const record_;
  const std::chrono::milliseconds timeout_;
  client::Socket socket_;
  client::Exchange exchange_{socket_};
  std::thread reader_;
  std::atomic<int32_t> failure_{0};

  std::mutex request_mutex_;  // one request outstanding
  uint32_t next_id_ = 1;      // under request_mutex_

  std::mutex reply_mutex_;
  std::condition_variable reply_cv_;
  uint32_t awaited_id_ = 0;  // 0: no call waits
  uint32_t last_sent_id_ = 0;
  wire::MessageType awaited_type_ = wire::MessageType::kHello;
  bool reply_ready_ = false;
  std::vector<uint8_t> reply_payload_;

  StreamRing ring_;
  std::atomic<StreamState> stream_state_{StreamState::kStopped};
  std::atomic<uint64_t> stream_epoch_{0};
  std::atomic<uint64_t> stream_begin_{0};
  uint64_t next_stream_word_ = 0;  // the reader's: the stream position the next block starts at
};

}  // namespace nkm::module_client
