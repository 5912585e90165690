// Host names and IPv6 addresses of the crate server, resolved within a
// connection's deadline.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nkm/client/deadline.h"

namespace nkm::client {

struct ResolvedAddress {
  sockaddr_storage address;
  socklen_t length;
};

// Lookups left running at once by calls that ran out of time; past it an
// open fails at once rather than leave one more thread behind.
inline constexpr int kMaxAbandonedLookups = 8;

// The addresses of `host` for TCP on `port`, in the resolver's order.
// getaddrinfo has no time-out of its own and waits as long as a silent DNS
// server makes it: it runs on a thread of its own, which a call whose
// deadline passes leaves behind to end by itself. Returns NKM_OK,
// NKM_ERR_UNRESOLVED (no such host, no address, or not within the deadline)
// or NKM_ERR_NO_RESOURCES.
int32_t Resolve(const std::string& host, uint16_t port, Deadline deadline,
                std::vector<ResolvedAddress>& addresses);

}  // namespace nkm::client
