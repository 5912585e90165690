// Connection attempts to the addresses of one server, started in turn within
// one deadline, as happy-eyeballs clients make them: an address that never
// answers (its SYNs taken, no reply) holds the next back only for its share
// of the time left, and keeps its chance beside the later ones.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>

#include "nkm/client/deadline.h"
#include "nkm/client/resolver.h"

namespace nkm::client {

// The longest an attempt holds the next back; RFC 8305's delay.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};
// Attempts in flight at once: past it the oldest gives way, so a name of
// many silent addresses costs a bounded number of descriptors.
inline constexpr std::size_t kMaxPendingAttempts = 8;

// A connected non-blocking descriptor to the first address that takes the
// connection, or -1 with `result` NKM_ERR_CONNECT (every address refused or
// unreachable), NKM_ERR_TIMEOUT (the deadline passed with one still
// unanswered) or NKM_ERR_NO_RESOURCES (no socket for any).
int ConnectFirstOf(std::span<const ResolvedAddress> addresses, Deadline deadline, int32_t& result);

}  // namespace nkm::client
