#include "net/connection.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <exception>

#include "net/stream_budget.h"
#include "nkm/wire/le.h"

namespace nkm::server {

namespace {

// Frames offered to one gathered write at most. Each write offers the socket
// all that is queued, not a step of it: a stream of 10 M words/s is 80 MB/s,
// and writes of small steps, a turn through the thread pool each, fell
// behind its words whenever a turn waited a millisecond for a core.
constexpr std::size_t kFramesPerWrite = 64;

// Spare block buffers kept for reuse: a batch of 10 ms at the highest rate, so
// a stream that keeps up allocates nothing.
constexpr std::size_t kSpareBlocks = 8;

std::string PeerText(const asio::ip::tcp::socket& socket, bool& loopback) {
  std::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) {
    loopback = false;
    return "an unknown peer";
  }
  auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  loopback = address.is_loopback();
  // Bracketed as the start-up line writes its own address, so the port does
  // not read as one more group of the address.
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(peer.port());
}

std::string Milliseconds(std::chrono::milliseconds ms) {
  return std::to_string(ms.count()) + " ms";
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, Strand strand, Simulation& simulation,
                       uint64_t id, ConnectionShared& shared, ClosedHandler on_closed)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      stream_timer_(strand_),
      hello_timer_(strand_),
      frame_timer_(strand_),
      simulation_(simulation),
      id_(id),
      shared_(shared),
      on_closed_(std::move(on_closed)) {}

Connection::~Connection() = default;

void Connection::Start() {
  // shared_from_this needs a shared pointer that already owns the object, so this cannot be done
  // in the constructor.
  asio::dispatch(strand_, [self = shared_from_this()] { self->Begin(); });
}

void Connection::Begin() {
  if (torn_down_) return;
  Guarded(false, [this] {
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Writes never wait on the thread: WriteWhatFits hands the socket what it
    // takes at once.
    socket_.non_blocking(true);
    bool loopback = false;
    std::string peer = PeerText(socket_, loopback);
    who_ = "client " + std::to_string(id_) + " (" + peer + ")";
    {
      const std::lock_guard lock(simulation_.mutex());
      session_ = std::make_unique<Session>(simulation_, *this, id_, std::move(peer), loopback);
    }
    if (shared_.frame_hook) session_->set_frame_hook(shared_.frame_hook);
    WatchHello();
    Read();
  });
}

void Connection::Stop() {
  closing_ = true;
  Teardown();
}

template <class Work>
void Connection::Guarded(bool nested, Work&& work) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    Fail(nested, e.what());
  } catch (...) {
    Fail(nested, "an exception of unknown type");
  }
}

void Connection::Fail(bool nested, const char* what) noexcept {
  try {
    if (torn_down_) return;
    // A connection that is already closing gets no second line about why.
    if (!closing_) simulation_.log().Line(who_ + ": closed: internal error: " + what);
    closing_ = true;
    if (nested) {
      // The session may be on the stack: it stops at once, and goes later.
      if (session_) session_->Disconnect();
      asio::post(strand_, [self = shared_from_this()] { self->Teardown(); });
      return;
    }
    Teardown();
  } catch (...) {
    // Out of memory even for the line or the teardown: the connection stays
    // closing, reads and handles nothing, and goes with the server.
  }
}

void Connection::CloseWithLine(const std::string& why) {
  if (closing_) return;
  simulation_.log().Line(who_ + ": closed: " + why);
  // Through the session, so that it handles no frame after this one.
  session_->Disconnect();
  // Gives the counted bytes back at once, so other clients can use the room while this connection
  // still writes out its queue.
  ReleaseInput();
}

void Connection::WatchHello() {
  hello_timer_.expires_after(shared_.limits.hello_timeout);
  hello_timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    // Cancelling does not call back an expiry whose handler is already queued, so greeted() is
    // checked as well as the error.
    if (error || self->closing_ || self->session_->greeted()) return;
    self->Guarded(false, [&] {
      self->CloseWithLine("no Hello within " + Milliseconds(self->shared_.limits.hello_timeout));
    });
  });
}

void Connection::Read() {
  // One read is under way at a time: the next starts at the end of OnRead, after Feed is done with
  // read_buffer_, which is used again.
  socket_.async_read_some(asio::buffer(read_buffer_),
                          [self = shared_from_this()](const std::error_code& error, std::size_t n) {
                            if (self->closing_) return;
                            if (error) {
                              // The peer closed or vanished, mid-frame or not.
                              self->closing_ = true;
                              self->Teardown();
                              return;
                            }
                            self->Guarded(false, [&] { self->OnRead(n); });
                          });
}

void Connection::OnRead(std::size_t n) {
  {
    const std::lock_guard lock(simulation_.mutex());
    session_->Feed(std::span(read_buffer_.data(), n));
  }
  // Feed can end the connection through the session's callbacks. The input count is then given
  // back and no further read starts.
  if (closing_) {
    ReleaseInput();
    return;
  }
  if (session_->greeted()) hello_timer_.cancel();
  CountInput();
  if (closing_) return;
  WatchFrame();
  Read();
}

void Connection::CountInput() {
  const std::size_t held = session_->buffered_bytes();
  if (held <= counted_input_) {
    shared_.buffered_bytes.fetch_sub(counted_input_ - held);
    counted_input_ = held;
    return;
  }
  // Growth is counted only when it fits, and a connection that it does not
  // fit gives back what it held in the same step: of two connections growing
  // at once on two threads, only the one that would pass the cap is closed.
  const std::size_t growth = held - counted_input_;
  std::size_t all = shared_.buffered_bytes.load();
  bool fits = false;
  do {
    fits = all + growth <= shared_.limits.max_buffered_bytes;
  } while (!shared_.buffered_bytes.compare_exchange_weak(
      all, fits ? all + growth : all - counted_input_));
  if (fits) {
    counted_input_ = held;
    const std::size_t now_held = all + growth;
    std::size_t peak = shared_.buffered_bytes_peak.load(std::memory_order_relaxed);
    while (now_held > peak && !shared_.buffered_bytes_peak.compare_exchange_weak(
                                  peak, now_held, std::memory_order_relaxed)) {
    }
    return;
  }
  counted_input_ = 0;
  CloseWithLine("unfinished frames of all clients would pass " +
                std::to_string(shared_.limits.max_buffered_bytes) + " bytes (this one holds " +
                std::to_string(held) + ")");
}

void Connection::ReleaseInput() {
  shared_.buffered_bytes.fetch_sub(counted_input_);
  counted_input_ = 0;
}

void Connection::WatchFrame() {
  if (session_->buffered_bytes() == 0) {
    if (watching_frame_) frame_timer_.cancel();
    watching_frame_ = false;
    return;
  }
  // The same frame still arriving keeps the deadline it started with.
  if (watching_frame_ && session_->frames_handled() == frames_at_watch_) return;
  watching_frame_ = true;
  frames_at_watch_ = session_->frames_handled();
  // Numbers each wait. If an old expiry is already queued when the timer is set again, its handler
  // finds a different number and does nothing.
  const uint64_t watch = ++frame_watch_;
  frame_timer_.expires_after(shared_.limits.frame_timeout);
  frame_timer_.async_wait([self = shared_from_this(), watch](const std::error_code& error) {
    if (error || self->closing_ || watch != self->frame_watch_) return;
    self->Guarded(false, [&] {
      self->CloseWithLine("frame not completed within " +
                          Milliseconds(self->shared_.limits.frame_timeout) + " (" +
                          std::to_string(self->session_->buffered_bytes()) + " bytes held)");
    });
  });
}

void Connection::SendFrame(std::vector<uint8_t>&& frame) {
  if (closing_) return;
  Guarded(true, [&] {
    // Replies cannot be held back as stream blocks can, so a client that stops reading is closed
    // once its queue would pass the limit.
    if (queued_reply_bytes_ + frame.size() > kMaxQueuedReplyBytes) {
      CloseWithLine("it does not read its replies (" +
                    std::to_string(queued_reply_bytes_ + frame.size()) + " bytes queued)");
      return;
    }
    queue_.push_back({std::move(frame), false});
    // Counted from the queued entry, because frame has been moved from.
    queued_reply_bytes_ += queue_.back().bytes.size();
    Write();
  });
}

bool Connection::HasRoomForBlock(std::size_t frame_bytes) {
  ReleaseBlockCredit();
  if (closing_ || queued_stream_bytes_ + frame_bytes > stream_queue_cap_) return false;
  if (!Admit(frame_bytes)) return false;
  block_credit_ = frame_bytes;
  return true;
}

std::vector<uint8_t> Connection::TakeBlockBuffer() {
  if (spare_blocks_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spare_blocks_.back());
  spare_blocks_.pop_back();
  ReleaseStreamBytes(buffer.capacity());
  return buffer;
}

void Connection::SendBlock(std::vector<uint8_t>&& frame) {
  // The bytes were admitted with the room asked for; a frame cut short gives
  // back what it does not use.
  const std::size_t size = frame.size();
  if (size >= block_credit_) {
    HoldStreamBytes(size - block_credit_);
  } else {
    ReleaseStreamBytes(block_credit_ - size);
  }
  block_credit_ = 0;
  if (closing_) {
    ReleaseStreamBytes(size);
    return;
  }
  Guarded(true, [&] {
    queue_.push_back({std::move(frame), true});
    queued_stream_bytes_ += queue_.back().bytes.size();
    Write();
  });
}

void Connection::ReleaseBlockCredit() {
  ReleaseStreamBytes(block_credit_);
  block_credit_ = 0;
}

bool Connection::Admit(std::size_t bytes) {
  // Counted in the same step as checked: streams on many threads at once
  // never take the sum past the budget.
  BudgetSnapshot all = Budget();
  const std::size_t limit = AdmissionLimit(all, held_stream_bytes_, reservation_, bytes);
  do {
    if (all.held + bytes > limit) return false;
  } while (!shared_.stream_bytes.compare_exchange_weak(all.held, all.held + bytes,
                                                       std::memory_order_relaxed));
  held_stream_bytes_ += bytes;
  RaisePeaks(all.held + bytes);
  return true;
}

void Connection::HoldStreamBytes(std::size_t bytes) {
  held_stream_bytes_ += bytes;
  RaisePeaks(shared_.stream_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes);
}

void Connection::RaisePeaks(std::size_t all) {
  for (std::atomic<std::size_t>* mark : {&shared_.stream_bytes_peak, &shared_.stream_bytes_high}) {
    std::size_t peak = mark->load(std::memory_order_relaxed);
    while (all > peak && !mark->compare_exchange_weak(peak, all, std::memory_order_relaxed)) {
    }
  }
}

void Connection::KeepSpare(std::vector<uint8_t>&& buffer) {
  // A stream that has stopped keeps none, nor one past the budget. Asked of
  // the count, not of the stream: a write nested in the stream's turn runs
  // under the stream's lock.
  if (spare_blocks_.size() >= kSpareBlocks || !counted_stream_ || !Admit(buffer.capacity())) {
    return;
  }
  spare_blocks_.push_back(std::move(buffer));
}

void Connection::ReleaseStreamBytes(std::size_t bytes) {
  held_stream_bytes_ -= bytes;
  shared_.stream_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

BudgetSnapshot Connection::Budget() const {
  BudgetSnapshot all;
  all.budget = shared_.limits.max_stream_bytes;
  all.held = shared_.stream_bytes.load(std::memory_order_relaxed);
  all.streams = shared_.streams.load(std::memory_order_relaxed);
  all.reserving = shared_.reserving_streams.load(std::memory_order_relaxed);
  all.reserved = shared_.reserved_bytes.load(std::memory_order_relaxed);
  return all;
}

void Connection::UpdateReservation() {
  Stream& stream = session_->stream();
  // Read: nothing waits for it, or the socket took some of it within the
  // time the queue may hold.
  const bool read = queued_stream_bytes_ == 0 ||
                    std::chrono::steady_clock::now() - last_taken_ <= kStreamQueueTime;
  Reserve(stream.running() && read
              ? KeepUpBytes(stream.paced_rate(), shared_.limits.max_stream_bytes)
              : 0);
}

void Connection::Reserve(std::size_t bytes) {
  if (bytes == reservation_) return;
  if (reservation_ > 0) {
    shared_.reserved_bytes.fetch_sub(reservation_, std::memory_order_relaxed);
    shared_.reserving_streams.fetch_sub(1, std::memory_order_relaxed);
    reservation_ = 0;
  }
  if (bytes == 0) return;
  // Taken only while it fits, so that the reservations of streams starting
  // on many threads at once never pass their part of the budget; a stream
  // for which none is left tries again at its next turn.
  const std::size_t most = ReservableBytes(shared_.limits.max_stream_bytes);
  std::size_t all = shared_.reserved_bytes.load(std::memory_order_relaxed);
  do {
    if (all + bytes > most) return;
  } while (
      !shared_.reserved_bytes.compare_exchange_weak(all, all + bytes, std::memory_order_relaxed));
  shared_.reserving_streams.fetch_add(1, std::memory_order_relaxed);
  reservation_ = bytes;
}

void Connection::CountStream(bool running) {
  if (!running) Reserve(0);
  if (running == counted_stream_) return;
  counted_stream_ = running;
  if (running) {
    shared_.streams.fetch_add(1, std::memory_order_relaxed);
  } else {
    shared_.streams.fetch_sub(1, std::memory_order_relaxed);
  }
}

void Connection::DropSpareBlocks() {
  if (spare_blocks_.empty()) return;
  for (const auto& spare : spare_blocks_) ReleaseStreamBytes(spare.capacity());
  spare_blocks_.clear();
}

void Connection::ShedOverShare() {
  if (!UnreservedPartFull(Budget())) return;
  const std::size_t share = ShareOf(Budget(), reservation_);
  if (held_stream_bytes_ <= share) return;
  DropSpareBlocks();
  uint64_t words = 0;
  std::size_t blocks = 0;
  for (std::size_t i = queue_.size(); i > frames_in_write_ && held_stream_bytes_ > share; --i) {
    Outgoing& queued = queue_[i - 1];
    if (!queued.stream_block) continue;
    words += wire::LoadLe32(queued.bytes.data() + wire::kHeaderSize);
    ++blocks;
    queued_stream_bytes_ -= queued.bytes.size();
    ReleaseStreamBytes(queued.bytes.size());
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
  if (blocks == 0) return;
  session_->stream().CountDropped(words);
  if (shed_logged_) return;
  shed_logged_ = true;
  simulation_.log().Line(who_ + ": stream blocks of all clients fill what reservations leave of " +
                         std::to_string(shared_.limits.max_stream_bytes) +
                         " bytes: dropping queued blocks of this stream, which holds more than " +
                         "its share (" + std::to_string(share) + " bytes)");
}

void Connection::Write() {
  if (writing_ || queue_.empty() || torn_down_) return;
  writing_ = true;
  WriteWhatFits(true);
}

void Connection::WriteWhatFits(bool nested) {
  bool took = false;
  while (!queue_.empty() && !torn_down_) {
    gather_.clear();
    const std::size_t frames = std::min(queue_.size(), kFramesPerWrite);
    gather_.push_back(asio::buffer(queue_.front().bytes) + front_written_);
    for (std::size_t i = 1; i < frames; ++i) gather_.push_back(asio::buffer(queue_[i].bytes));
    std::error_code error;
    const std::size_t n = socket_.write_some(gather_, error);
    if (error == asio::error::would_block || error == asio::error::try_again) break;
    if (error) {
      // The peer is gone. The session may be on the stack: torn down later.
      writing_ = false;
      closing_ = true;
      if (nested) {
        asio::post(strand_, [self = shared_from_this()] { self->Teardown(); });
      } else {
        Teardown();
      }
      return;
    }
    took = took || n > 0;
    Consume(n);
  }
  if (torn_down_) return;
  frames_in_write_ = front_written_ > 0 ? 1 : 0;
  if (!queue_.empty()) {
    WaitToWrite();
  } else {
    writing_ = false;
    if (closing_) {
      if (nested) {
        asio::post(strand_, [self = shared_from_this()] { self->Teardown(); });
      } else {
        Teardown();
      }
      return;
    }
  }
  // An unthrottled stream refills as soon as there is room. A nested write
  // was asked for by the stream's own turn, which holds the stream's lock:
  // the refill comes after it, once however many blocks that turn wrote.
  if (!took || !simulation_.unthrottled() || !counted_stream_) return;
  if (!nested) {
    Pump();
  } else if (!refill_posted_) {
    refill_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->refill_posted_ = false;
      self->Guarded(false, [&] { self->Pump(); });
    });
  }
}

void Connection::Consume(std::size_t bytes) {
  if (bytes == 0) return;
  last_taken_ = std::chrono::steady_clock::now();
  front_written_ += bytes;
  while (!queue_.empty() && front_written_ >= queue_.front().bytes.size()) {
    Outgoing& sent = queue_.front();
    front_written_ -= sent.bytes.size();
    if (sent.stream_block) {
      queued_stream_bytes_ -= sent.bytes.size();
      ReleaseStreamBytes(sent.bytes.size());
      KeepSpare(std::move(sent.bytes));
    } else {
      queued_reply_bytes_ -= sent.bytes.size();
    }
    queue_.pop_front();
  }
}

void Connection::WaitToWrite() {
  socket_.async_wait(asio::socket_base::wait_write,
                     [self = shared_from_this()](const std::error_code& error) {
                       if (self->torn_down_) return;
                       if (error) {
                         self->writing_ = false;
                         self->closing_ = true;
                         self->Teardown();
                         return;
                       }
                       self->Guarded(false, [&] { self->WriteWhatFits(false); });
                     });
}

void Connection::Close(bool after_queued) {
  if (closing_) return;
  closing_ = true;
  // OnWritten tears down once the queue is empty.
  if (after_queued && (writing_ || !queue_.empty())) return;
  // Posted: the session that asks may still be on the stack.
  asio::post(strand_, [self = shared_from_this()] { self->Teardown(); });
}

// On the strand the work runs inline and the mutex is not taken here. From elsewhere it is posted,
// runs under the mutex, and is dropped if the teardown came first.
void Connection::OnOwnThread(std::function<void()>&& work) {
  if (strand_.running_in_this_thread()) {
    work();
    return;
  }
  asio::post(strand_, [self = shared_from_this(), work = std::move(work)] {
    if (self->torn_down_ || !self->session_) return;
    self->Guarded(false, [&] {
      const std::lock_guard lock(self->simulation_.mutex());
      work();
    });
  });
}

void Connection::StreamChanged() {
  if (torn_down_) return;
  const bool running = session_->stream().running();
  CountStream(running);
  if (!running) {
    stream_timer_.cancel();
    DropSpareBlocks();
    return;
  }
  asio::post(strand_, [self = shared_from_this()] { self->Guarded(false, [&] { self->Pump(); }); });
}

void Connection::Pump() {
  if (closing_ || !session_->stream().running()) return;
  Stream& stream = session_->stream();
  // Read here, not in HasRoomForBlock: Produce holds the stream's lock.
  stream_queue_cap_ = StreamQueueCap(stream.paced_rate());
  UpdateReservation();
  ShedOverShare();
  const auto now = Stream::Clock::now();
  stream.Produce(now, *this);
  ReleaseBlockCredit();
  if (closing_) return;
  stream_timer_.expires_at(stream.NextWake(now));
  stream_timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error) self->Guarded(false, [&] { self->Pump(); });
  });
}

void Connection::Teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  closing_ = true;
  ReleaseInput();
  std::error_code ignored;
  stream_timer_.cancel();
  hello_timer_.cancel();
  frame_timer_.cancel();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  queue_.clear();
  queued_stream_bytes_ = 0;
  front_written_ = 0;
  frames_in_write_ = 0;
  spare_blocks_.clear();
  block_credit_ = 0;
  ReleaseStreamBytes(held_stream_bytes_);
  CountStream(false);
  // The session releases its module and logs the disconnect now, not when the
  // last handler lets go of this connection.
  {
    const std::lock_guard lock(simulation_.mutex());
    session_.reset();
  }
  if (on_closed_) on_closed_(this);
}

}  // namespace nkm::server
