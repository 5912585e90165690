// A TCP connection to the crate server with bounded waits. Sends and timed
// receives poll against a deadline; a receive with Deadline::max() blocks until
// data, the peer's close, or Shutdown() from another thread.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "nkm/client/deadline.h"
#include "nkm/client/server_target.h"

namespace nkm::client {

enum class IoStatus {
  kOk,
  kClosed,   // the peer closed the connection, or Shutdown() was called
  kTimeout,  // the deadline passed first
  kError,    // the connection failed
};

class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Connects to the target's IPv4 address, or to the first of its host's
  // addresses that takes the connection: each started in the resolver's
  // order, the next as soon as one fails or once one has had its share of
  // the time left, all within the one deadline. Returns NKM_OK,
  // NKM_ERR_CONNECT, NKM_ERR_TIMEOUT, NKM_ERR_UNRESOLVED or
  // NKM_ERR_NO_RESOURCES.
  int32_t Connect(const ServerTarget& target, uint16_t port, Deadline deadline);

  IoStatus SendAll(std::span<const uint8_t> bytes, Deadline deadline);

  // Reads at least one byte into the parts, in order, without reading past
  // them; `received` tells how many.
  IoStatus ReceiveSome(std::span<const iovec> parts, Deadline deadline, std::size_t& received);

  // Ends both directions: a blocked receive in another thread returns kClosed.
  void Shutdown();
  // Closes this process's descriptor and leaves the connection be: for the
  // child of a fork, whose copy must not keep its parent's connection open.
  // Async-signal-safe; every later call fails.
  void CloseDescriptor();

 private:
  int fd_ = -1;
};

}  // namespace nkm::client
