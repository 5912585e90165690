// The client socket of the libraries' fuzz builds: the same class as the real
// one, each instance a connection to the in-process MemoryPeer.
#include <cstdlib>
#include <utility>

#include "memory_peer.h"
#include "nkm/client/socket.h"
#include "nkmapi.h"

namespace nkm::client {

using fuzz::MemoryPeer;

Socket::~Socket() {
  if (fd_ >= 0) MemoryPeer::Release(fd_);
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) MemoryPeer::Release(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Every target, a host name as well, is the one in-process peer.
int32_t Socket::Connect(const ServerTarget&, uint16_t, Deadline) {
  if (fd_ >= 0) MemoryPeer::Release(std::exchange(fd_, -1));
  fd_ = MemoryPeer::Accept();
  return fd_ >= 0 ? NKM_OK : NKM_ERR_CONNECT;
}

IoStatus Socket::SendAll(std::span<const uint8_t> bytes, Deadline) {
  if (fd_ < 0) return IoStatus::kError;
  return MemoryPeer::Take(fd_, bytes) ? IoStatus::kOk : IoStatus::kClosed;
}

IoStatus Socket::ReceiveSome(std::span<const iovec> parts, Deadline deadline,
                             std::size_t& received) {
  received = 0;
  if (fd_ < 0) return IoStatus::kError;
  bool ended = false;
  for (const iovec& part : parts) {
    const std::size_t n =
        MemoryPeer::Give(fd_, static_cast<uint8_t*>(part.iov_base), part.iov_len, ended);
    received += n;
    if (n < part.iov_len) break;
  }
  if (received > 0) return IoStatus::kOk;
  if (ended) return IoStatus::kClosed;
  // Nothing will ever come: the peer answers every request at once. A wait
  // without a deadline would be a hang.
  if (deadline == Deadline::max()) std::abort();
  return IoStatus::kTimeout;
}

void Socket::Shutdown() {
  if (fd_ >= 0) MemoryPeer::Shutdown(fd_);
}

// No fuzz target forks, so no parent keeps the connection: the peer's end is
// released with the descriptor.
void Socket::CloseDescriptor() {
  if (fd_ >= 0) MemoryPeer::Release(std::exchange(fd_, -1));
}

}  // namespace nkm::client
