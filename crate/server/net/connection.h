// One client's TCP connection: reads bytes into its Session, writes the
// Session's frames through a bounded queue, and paces the Session's stream.
//
// Write-queue policy: replies and pushes are always queued; a client that lets
// more than kMaxQueuedReplyBytes of them pile up is closed. Stream blocks are
// queued only while less than StreamQueueCap(rate) of blocks wait; past that
// the stream skips the block's words (the counter goes on, so the client's data
// check fails) and no other client waits for the slow one.
//
// Stream blocks of all connections share one budget (max_stream_bytes): the
// blocks queued and those kept for reuse. A stream whose client reads
// reserves what its rate needs and may queue within that while the sum stays
// within the budget; past its reservation a stream queues only while the sum
// stays within what the reservations leave (net/stream_budget.h). Each block
// is counted in the same step as its room is checked, so the sum never
// passes the budget. Once what the reservations leave is full, a stream
// holding more than its share drops its newest queued blocks down to it at
// its next turn: the streams furthest behind lose their own words and a
// client that keeps up loses none. The socket is handed only what it takes
// at once, so every queued block but one begun is the connection's to drop.
//
// Whatever ends a connection from here (a limit, a deadline, an exception in
// one of its handlers) ends it alone, with one log line naming the client;
// after that it handles nothing more.
//
// Every handler of a connection runs on its strand, so its socket, timers and
// queue need no lock; its session's protocol state is fed under the
// simulation's lock, its stream produced under the stream's own.
#pragma once

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/limits.h"
#include "net/stream_budget.h"
#include "sim/session.h"

namespace nkm::server {

// A client may fall this far behind its stream before words are skipped: a
// pause of its process (a busy machine, all clients of a crate starting at
// once) costs nothing up to here. The module library's ring holds as much.
inline constexpr std::chrono::milliseconds kStreamQueueTime{200};
// The least a stream may queue, whatever its rate.
inline constexpr std::size_t kMinQueuedStreamBytes = std::size_t{8} << 20;
// Bytes of stream blocks one connection may queue at `rate` words/s: 8 MiB,
// or kStreamQueueTime of the stream when that is more (32 MB at 20 M words/s).
// An unthrottled stream (rate 0 here) always fills its queue, so it gets the
// least.
constexpr std::size_t StreamQueueCap(uint32_t rate) {
  const uint64_t bytes = uint64_t{rate} * 8 * kStreamQueueTime.count() / 1000;
  return std::max<std::size_t>(kMinQueuedStreamBytes, static_cast<std::size_t>(bytes));
}
inline constexpr std::size_t kMaxQueuedReplyBytes = 2u << 20;
// Bytes one read takes from the socket at most.
inline constexpr std::size_t kReadChunkBytes = std::size_t{16} * 1024;

// What all connections of one server share.
struct ConnectionShared {
  ConnectionLimits limits;
  std::atomic<std::size_t> buffered_bytes{0};       // unfinished frames of every connection
  std::atomic<std::size_t> stream_bytes{0};         // stream blocks every connection holds
  std::atomic<std::size_t> streams{0};              // connections whose stream runs
  std::atomic<std::size_t> stream_bytes_peak{0};    // the most since the heap was last trimmed
  std::atomic<std::size_t> stream_bytes_high{0};    // the most ever
  std::atomic<std::size_t> reserving_streams{0};    // streams holding a reservation
  std::atomic<std::size_t> reserved_bytes{0};       // their reservations together
  std::atomic<std::size_t> buffered_bytes_peak{0};  // the most since the heap was last trimmed
  FrameHook frame_hook;
};

class Connection : public SessionOutput, public std::enable_shared_from_this<Connection> {
 public:
  using ClosedHandler = std::function<void(Connection*)>;
  using Strand = asio::strand<asio::io_context::executor_type>;

  // `socket` was accepted on `strand`.
  Connection(asio::ip::tcp::socket socket, Strand strand, Simulation& simulation, uint64_t id,
             ConnectionShared& shared, ClosedHandler on_closed);
  ~Connection() override;

  // From any thread: the connection begins on its strand.
  void Start();
  // Ends the connection from the server's side (shutdown): on its strand, or
  // once no thread runs the io_context.
  void Stop();

  // SessionOutput
  void SendFrame(std::vector<uint8_t>&& frame) override;
  void Close(bool after_queued) override;
  void StreamChanged() override;
  void OnOwnThread(std::function<void()>&& work) override;
  bool HasRoomForBlock(std::size_t frame_bytes) override;
  std::vector<uint8_t> TakeBlockBuffer() override;
  void SendBlock(std::vector<uint8_t>&& frame) override;

 private:
  struct Outgoing {
    std::vector<uint8_t> bytes;
    bool stream_block = false;
  };

  void Begin();
  void Read();
  void OnRead(std::size_t n);
  void CountInput();
  void ReleaseInput();
  void WatchFrame();
  void WatchHello();
  void Write();
  // Hands the socket what it takes now, then waits until it takes more.
  // `nested` when the session or the stream may be on the stack.
  void WriteWhatFits(bool nested);
  // The socket took `bytes` more of the queue.
  void Consume(std::size_t bytes);
  void WaitToWrite();
  void Pump();
  void Teardown();

  // This connection's part of shared_.stream_bytes.
  void HoldStreamBytes(std::size_t bytes);
  // Holds `bytes` more if the budget has room for them (see Admit in the .cpp).
  bool Admit(std::size_t bytes);
  void RaisePeaks(std::size_t all);
  // Room admitted for a block that was not sent after all.
  void ReleaseBlockCredit();
  void ReleaseStreamBytes(std::size_t bytes);
  BudgetSnapshot Budget() const;
  // A stream whose client reads reserves what its rate needs; one that is
  // not read, or has stopped, gives its reservation back.
  void UpdateReservation();
  void Reserve(std::size_t bytes);
  void CountStream(bool running);
  void KeepSpare(std::vector<uint8_t>&& buffer);
  void DropSpareBlocks();
  // Once what the reservations leave is full, drops queued blocks not yet
  // being written, newest first, down to this stream's share.
  void ShedOverShare();

  // Runs a handler's work; an exception ends this connection only. `nested`
  // when its session may be on the stack, so the teardown waits.
  template <class Work>
  void Guarded(bool nested, Work&& work) noexcept;
  void Fail(bool nested, const char* what) noexcept;
  // Logs why and closes at once; nothing more is handled.
  void CloseWithLine(const std::string& why);

  Strand strand_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer stream_timer_;
  asio::steady_timer hello_timer_;
  asio::steady_timer frame_timer_;
  Simulation& simulation_;
  uint64_t id_;
  ConnectionShared& shared_;
  ClosedHandler on_closed_;
  std::string who_;  // "client N (ADDRESS:PORT)"
  std::unique_ptr<Session> session_;

  std::array<uint8_t, kReadChunkBytes> read_buffer_{};
  std::deque<Outgoing> queue_;
  std::vector<asio::const_buffer> gather_;
  std::vector<std::vector<uint8_t>> spare_blocks_;
  std::size_t queued_stream_bytes_ = 0;
  std::size_t held_stream_bytes_ = 0;  // queued blocks and spare buffers
  std::size_t frames_in_write_ = 0;    // the queue's first, when the socket took part of it
  std::size_t front_written_ = 0;      // bytes of the queue's first frame the socket took
  std::chrono::steady_clock::time_point last_taken_{};  // the socket last took bytes
  std::size_t block_credit_ = 0;                        // admitted for the block being generated
  std::size_t reservation_ = 0;  // this stream's part of shared_.reserved_bytes
  bool refill_posted_ = false;   // an unthrottled stream's next turn is posted
  bool counted_stream_ = false;  // in shared_.streams
  bool shed_logged_ = false;
  std::size_t stream_queue_cap_ = kMinQueuedStreamBytes;  // for the running stream's rate
  std::size_t queued_reply_bytes_ = 0;
  std::size_t counted_input_ = 0;  // this connection's part of shared_.buffered_bytes
  uint64_t frame_watch_ = 0;       // bumped for each frame watched, so a stale wait does nothing
  uint64_t frames_at_watch_ = 0;
  bool watching_frame_ = false;
  bool writing_ = false;
  bool closing_ = false;  // no more reading; torn down at once or once written
  bool torn_down_ = false;
};

}  // namespace nkm::server
