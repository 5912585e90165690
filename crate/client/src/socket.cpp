#include "nkm/client/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "nkm/client/connect_attempts.h"
#include "nkm/client/resolver.h"
#include "nkm/wire/silent_peer.h"
#include "nkmapi.h"

namespace nkm::client {

namespace {

// Waits until the socket is ready for `events`; false on time-out or failure.
IoStatus WaitReady(int fd, short events, Deadline deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    // The time left is worked out anew on each round, so signals do not stretch the deadline. A
    // positive result also covers an error or hang-up on the socket, which the caller's next
    // system call then reports.
    const int ready = ::poll(&entry, 1, PollTimeoutMs(deadline));
    if (ready > 0) return IoStatus::kOk;
    if (ready == 0) return IoStatus::kTimeout;
    if (errno != EINTR) return IoStatus::kError;
  }
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int32_t Socket::Connect(const ServerTarget& target, uint16_t port, Deadline deadline) {
  std::vector<ResolvedAddress> addresses;
  if (target.host.empty()) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(target.ipv4);
    ResolvedAddress only{};
    std::memcpy(&only.address, &peer, sizeof peer);
    only.length = sizeof peer;
    addresses.push_back(only);
  } else {
    const int32_t resolved = Resolve(target.host, port, deadline, addresses);
    if (resolved != NKM_OK) return resolved;
  }
  int32_t result = NKM_ERR_CONNECT;
  const int fd = ConnectFirstOf(addresses, deadline, result);
  if (fd < 0) return result;
  Socket candidate;
  candidate.fd_ = fd;
  // Back to blocking: every later wait goes through poll() with its deadline.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return NKM_ERR_CONNECT;
  // Requests are small and each waits for its reply: do not hold them back.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A server behind a cut link fails the calls, instead of a stream that
  // waits for ever and an old connection that holds the module.
  wire::WatchForSilentPeer(fd);
  *this = std::move(candidate);
  return NKM_OK;
}

IoStatus Socket::SendAll(std::span<const uint8_t> bytes, Deadline deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const IoStatus ready = WaitReady(fd_, POLLOUT, deadline);
    if (ready != IoStatus::kOk) return ready;
    // MSG_DONTWAIT keeps a send larger than the free buffer from blocking past the deadline;
    // MSG_NOSIGNAL turns a SIGPIPE into EPIPE.
    const ssize_t n =
        ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // If 60 of 100 bytes went out, the next round sends 40 from offset 60. After a time-out,
      // part of the bytes may already be sent.
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return errno == EPIPE || errno == ECONNRESET ? IoStatus::kClosed : IoStatus::kError;
    }
  }
  return IoStatus::kOk;
}

IoStatus Socket::ReceiveSome(std::span<const iovec> parts, Deadline deadline,
                             std::size_t& received) {
  received = 0;
  for (;;) {
    if (deadline != Deadline::max()) {
      const IoStatus ready = WaitReady(fd_, POLLIN, deadline);
      if (ready != IoStatus::kOk) return ready;
    }
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts.data());
    message.msg_iovlen = parts.size();
    // Without a deadline the wait happens in recvmsg itself, with no poll before it. That relies
    // on Connect having cleared O_NONBLOCK, or the retry on EAGAIN would spin.
    const ssize_t n = ::recvmsg(fd_, &message, deadline == Deadline::max() ? 0 : MSG_DONTWAIT);
    if (n > 0) {
      received = static_cast<std::size_t>(n);
      return IoStatus::kOk;
    }
    // Zero is the peer's orderly end, but also the answer to parts with no room, so pass at least
    // one byte of space.
    if (n == 0) return IoStatus::kClosed;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return errno == ECONNRESET ? IoStatus::kClosed : IoStatus::kError;
  }
}

void Socket::Shutdown() {
  // Wakes a thread blocked in a receive without closing the descriptor, so its number cannot be
  // reused under that thread; ModuleConnection does this before it joins its reader.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::CloseDescriptor() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace nkm::client
