#include "net/connection.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

namespace nkm::server {

namespace {

// Frames handed to one gathered write at most.
constexpr std::size_t kFramesPerWrite = 64;
// Spare block buffers kept for reuse: enough for a queue that is full.
constexpr std::size_t kSpareBlocks = 32;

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
  return address.to_string() + ":" + std::to_string(peer.port());
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, Simulation& simulation, uint64_t id,
                       ClosedHandler on_closed)
    : socket_(std::move(socket)),
      stream_timer_(socket_.get_executor()),
      simulation_(simulation),
      id_(id),
      on_closed_(std::move(on_closed)) {}

Connection::~Connection() = default;

void Connection::Start() {
  std::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  bool loopback = false;
  std::string peer = PeerText(socket_, loopback);
  session_ = std::make_unique<Session>(simulation_, *this, id_, std::move(peer), loopback);
  Read();
}

void Connection::Stop() {
  closing_ = true;
  Teardown();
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
                            self->session_->Feed(std::span(self->read_buffer_.data(), n));
                            if (!self->closing_) self->Read();
                          });
}

void Connection::SendFrame(std::vector<uint8_t>&& frame) {
  if (torn_down_) return;
  queued_reply_bytes_ += frame.size();
  if (queued_reply_bytes_ > kMaxQueuedReplyBytes) {
    simulation_.log().Line("client " + std::to_string(id_) +
                           ": closed: it does not read its replies (" +
                           std::to_string(queued_reply_bytes_) + " bytes queued)");
    Close("replies not read", false);
    return;
  }
  queue_.push_back({std::move(frame), false});
  Write();
}

bool Connection::HasRoomForBlock(std::size_t frame_bytes) {
  return !closing_ && queued_stream_bytes_ + frame_bytes <= kMaxQueuedStreamBytes;
}

std::vector<uint8_t> Connection::TakeBlockBuffer() {
  if (spare_blocks_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spare_blocks_.back());
  spare_blocks_.pop_back();
  return buffer;
}

void Connection::SendBlock(std::vector<uint8_t>&& frame) {
  if (torn_down_) return;
  queued_stream_bytes_ += frame.size();
  queue_.push_back({std::move(frame), true});
  Write();
}

void Connection::Write() {
  if (writing_ || queue_.empty() || torn_down_) return;
  writing_ = true;
  gather_.clear();
  const std::size_t frames = std::min(queue_.size(), kFramesPerWrite);
  for (std::size_t i = 0; i < frames; ++i) gather_.push_back(asio::buffer(queue_[i].bytes));
  asio::async_write(socket_, gather_,
                    [self = shared_from_this(), frames](const std::error_code& error, std::size_t) {
                      self->writing_ = false;
                      if (error) {
                        self->closing_ = true;
                        self->Teardown();
                        return;
                      }
                      self->OnWritten(frames);
                    });
}

void Connection::OnWritten(std::size_t frames) {
  if (torn_down_) return;
  for (std::size_t i = 0; i < frames; ++i) {
    Outgoing& sent = queue_.front();
    if (sent.stream_block) {
      queued_stream_bytes_ -= sent.bytes.size();
      if (spare_blocks_.size() < kSpareBlocks) spare_blocks_.push_back(std::move(sent.bytes));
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

void Connection::Close(std::string_view, bool after_queued) {
  if (closing_) return;
  closing_ = true;
  if (after_queued && (writing_ || !queue_.empty())) return;
  // Posted: the session that asks may still be on the stack.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Teardown(); });
}

void Connection::StreamChanged() {
  if (torn_down_) return;
  if (!session_->stream().running()) {
    stream_timer_.cancel();
    return;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Pump(); });
}

void Connection::Pump() {
  if (closing_ || !session_->stream().running()) return;
  Stream& stream = session_->stream();
  const auto now = Stream::Clock::now();
  stream.Produce(now, *this);
  stream_timer_.expires_at(stream.NextWake(now));
  stream_timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error) self->Pump();
  });
}

void Connection::Teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  closing_ = true;
  std::error_code ignored;
  stream_timer_.cancel();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  queue_.clear();
  // The session releases its module and logs the disconnect now, not when the
  // last handler lets go of this connection.
  session_.reset();
  if (on_closed_) on_closed_(this);
}

}  // namespace nkm::server
