#include "ctl/wire_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "nkm/wire/crate_facts.h"
#include "nkm/wire/le.h"

namespace nkm::wire {

namespace {

using Clock = std::chrono::steady_clock;

// How long a send waits for room in a full socket buffer before it gives up.
constexpr int kSendWaitMs = 5000;

int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

WireClient::~WireClient() {
  Close();
}

void WireClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  consumed_ = 0;
}

bool WireClient::Connect(const std::string& address, uint16_t port, int timeout_ms,
                         std::string& error) {
  Close();
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
    error = address + " is not an IPv4 address";
    return false;
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error = std::generic_category().message(errno);
    return false;
  }
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 &&
      errno != EINPROGRESS) {
    error = std::generic_category().message(errno);
    Close();
    return false;
  }
  pollfd p{fd_, POLLOUT, 0};
  int soerror = 0;
  socklen_t len = sizeof soerror;
  if (::poll(&p, 1, timeout_ms) != 1 ||
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soerror, &len) != 0 || soerror != 0) {
    error = soerror != 0 ? std::generic_category().message(soerror) : "connection timed out";
    Close();
    return false;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool WireClient::ConnectAs(ClientRole role, const std::string& address, uint16_t port,
                           int timeout_ms, std::string& error) {
  if (!Connect(address, port, timeout_ms, error)) return false;
  HelloRequest hello;
  hello.role = role;
  ReceivedFrame reply;
  if (!Request(MessageType::kHello, hello, reply, timeout_ms)) {
    error = "no answer to Hello";
    return false;
  }
  HelloReply answer;
  if (!DecodeWholePayload(reply.payload, answer) || answer.status != 0) {
    error = "Hello refused with status " + std::to_string(ReplyStatus(reply));
    return false;
  }
  return true;
}

bool WireClient::SendBytes(std::span<const uint8_t> bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, kSendWaitMs) != 1) return false;
    } else {
      return false;
    }
  }
  return fd_ >= 0;
}

WireClient::ReadStatus WireClient::ReadFrame(ReceivedFrame& frame, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::span<const uint8_t> pending = std::span(buffer_).subspan(consumed_);
    if (pending.size() >= kHeaderSize) {
      FrameHeader header;
      if (DecodeHeader(pending, header) != HeaderStatus::kOk) return ReadStatus::kBadFrame;
      const std::size_t total = kHeaderSize + header.payload_length;
      if (pending.size() >= total) {
        frame.header = header;
        frame.payload.assign(pending.begin() + kHeaderSize,
                             pending.begin() + static_cast<std::ptrdiff_t>(total));
        consumed_ += total;
        return ReadStatus::kFrame;
      }
    }
    // Whole frames are taken from the front by moving an offset; what is left
    // moves down only before the next read.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
    if (fd_ < 0) return ReadStatus::kClosed;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready == 0) return ReadStatus::kTimeout;
    if (ready < 0 && errno != EINTR) return ReadStatus::kClosed;
    uint8_t chunk[256 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return ReadStatus::kClosed;
    if (n > 0) buffer_.insert(buffer_.end(), chunk, chunk + n);
  }
}

bool WireClient::AwaitReply(uint32_t id, ReceivedFrame& reply, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ReceivedFrame frame;
    if (ReadFrame(frame, RemainingMs(deadline)) != ReadStatus::kFrame) return false;
    if (frame.header.request_id == id) {
      reply = std::move(frame);
      return true;
    }
    if (frame.header.request_id == 0) pushes_.push_back(std::move(frame));
  }
}

bool WireClient::WaitForClose(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  buffer_.clear();
  consumed_ = 0;
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    uint8_t chunk[64 * 1024];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return true;
}

int32_t ReplyStatus(const ReceivedFrame& reply) {
  if (reply.payload.size() < 4) return status::kProtocol;
  return static_cast<int32_t>(LoadLe32(reply.payload.data()));
}

}  // namespace nkm::wire
