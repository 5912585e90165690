#include "net/connection.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <exception>

#include "nkm/wire/le.h"

namespace nkm::server {

namespace {

// Frames handed to one gathered write at most.
constexpr std::size_t kFramesPerWrite = 64;

// asio::async_write hands the socket 64 KiB per step by default, each step a
// turn through the thread pool. A stream of 10 M words/s is 80 MB/s, so when
// a turn waits a millisecond for a core (a busy machine, a crate's clients
// starting at once) its writes fell behind its words. Each step offers the
// socket all that is left, and the socket takes what fits.
std::size_t AllThatIsLeft(const std::error_code& error, std::size_t) {
  return error ? 0 : SIZE_MAX;
}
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
  asio::dispatch(strand_, [self = shared_from_this()] { self->Begin(); });
}

void Connection::Begin() {
  if (torn_down_) return;
  Guarded(false, [this] {
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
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
  ReleaseInput();
}

void Connection::WatchHello() {
  hello_timer_.expires_after(shared_.limits.hello_timeout);
  hello_timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (error || self->closing_ || self->session_->greeted()) return;
    self->Guarded(false, [&] {
      self->CloseWithLine("no Hello within " + Milliseconds(self->shared_.limits.hello_timeout));
    });
  });
}

void Connection::Read() {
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
    if (queued_reply_bytes_ + frame.size() > kMaxQueuedReplyBytes) {
      CloseWithLine("it does not read its replies (" +
                    std::to_string(queued_reply_bytes_ + frame.size()) + " bytes queued)");
      return;
    }
    queue_.push_back({std::move(frame), false});
    queued_reply_bytes_ += queue_.back().bytes.size();
    Write();
  });
}

bool Connection::HasRoomForBlock(std::size_t frame_bytes) {
  if (closing_ || queued_stream_bytes_ + frame_bytes > stream_queue_cap_) return false;
  // Checked, not reserved: threads that pass it at once take the sum past the
  // budget by a block each at most.
  if (shared_.stream_bytes.load(std::memory_order_relaxed) + frame_bytes <=
      shared_.limits.max_stream_bytes) {
    return true;
  }
  return held_stream_bytes_ + frame_bytes <= StreamShare();
}

std::vector<uint8_t> Connection::TakeBlockBuffer() {
  if (spare_blocks_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spare_blocks_.back());
  spare_blocks_.pop_back();
  ReleaseStreamBytes(buffer.capacity());
  return buffer;
}

void Connection::SendBlock(std::vector<uint8_t>&& frame) {
  if (closing_) return;
  Guarded(true, [&] {
    queue_.push_back({std::move(frame), true});
    queued_stream_bytes_ += queue_.back().bytes.size();
    HoldStreamBytes(queue_.back().bytes.size());
    Write();
  });
}

void Connection::HoldStreamBytes(std::size_t bytes) {
  held_stream_bytes_ += bytes;
  const std::size_t all = shared_.stream_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::size_t peak = shared_.stream_bytes_peak.load(std::memory_order_relaxed);
  while (all > peak &&
         !shared_.stream_bytes_peak.compare_exchange_weak(peak, all, std::memory_order_relaxed)) {
  }
}

void Connection::KeepSpare(std::vector<uint8_t>&& buffer) {
  // A stream that has stopped keeps none, nor one past the budget.
  if (spare_blocks_.size() >= kSpareBlocks || !session_->stream().running() ||
      shared_.stream_bytes.load(std::memory_order_relaxed) + buffer.capacity() >
          shared_.limits.max_stream_bytes) {
    return;
  }
  HoldStreamBytes(buffer.capacity());
  spare_blocks_.push_back(std::move(buffer));
}

void Connection::ReleaseStreamBytes(std::size_t bytes) {
  held_stream_bytes_ -= bytes;
  shared_.stream_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t Connection::StreamShare() const {
  const std::size_t streams = shared_.streams.load(std::memory_order_relaxed);
  return shared_.limits.max_stream_bytes / std::max<std::size_t>(streams, 1);
}

void Connection::CountStream(bool running) {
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
  if (shared_.stream_bytes.load(std::memory_order_relaxed) <= shared_.limits.max_stream_bytes) {
    return;
  }
  const std::size_t share = StreamShare();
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
  simulation_.log().Line(who_ + ": stream blocks of all clients past " +
                         std::to_string(shared_.limits.max_stream_bytes) +
                         " bytes: dropping queued blocks of this stream, which holds more than " +
                         "its share (" + std::to_string(share) + " bytes)");
}

void Connection::Write() {
  if (writing_ || queue_.empty() || torn_down_) return;
  gather_.clear();
  const std::size_t frames = std::min(queue_.size(), kFramesPerWrite);
  for (std::size_t i = 0; i < frames; ++i) gather_.push_back(asio::buffer(queue_[i].bytes));
  frames_in_write_ = frames;
  asio::async_write(socket_, gather_, AllThatIsLeft,
                    [self = shared_from_this(), frames](const std::error_code& error, std::size_t) {
                      self->writing_ = false;
                      self->frames_in_write_ = 0;
                      if (error) {
                        self->closing_ = true;
                        self->Teardown();
                        return;
                      }
                      self->Guarded(false, [&] { self->OnWritten(frames); });
                    });
  writing_ = true;
}

void Connection::OnWritten(std::size_t frames) {
  if (torn_down_) return;
  for (std::size_t i = 0; i < frames; ++i) {
    Outgoing& sent = queue_.front();
    if (sent.stream_block) {
      queued_stream_bytes_ -= sent.bytes.size();
      ReleaseStreamBytes(sent.bytes.size());
      KeepSpare(std::move(sent.bytes));
    } else {
      queued_reply_bytes_ -= sent.bytes.size();
    }
    queue_.pop_front();
  }
  if (closing_ && queue_.empty()) {
    Teardown();
    return;
  }
  // An unthrottled stream refills as soon as there is room.
  if (simulation_.unthrottled() && session_->stream().running()) Pump();
  Write();
}

void Connection::Close(bool after_queued) {
  if (closing_) return;
  closing_ = true;
  if (after_queued && (writing_ || !queue_.empty())) return;
  // Posted: the session that asks may still be on the stack.
  asio::post(strand_, [self = shared_from_this()] { self->Teardown(); });
}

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
  ShedOverShare();
  const auto now = Stream::Clock::now();
  stream.Produce(now, *this);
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
  spare_blocks_.clear();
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
