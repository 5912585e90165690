// How long a connection may go silent before either side gives it up. Both
// libraries and the server set these on every connection's socket, so that
// a peer behind a cut link or on a host that died is noticed in bounded time
// with nothing added to the protocol: the kernel probes an idle connection
// and gives up on one whose peer acknowledges nothing, whether probes or data
// are waiting, and the next read or write fails (ETIMEDOUT).
//
// A live peer that is merely slow (a full receive window, a stopped process)
// still acknowledges, so it is not taken for dead.
#pragma once

#include <chrono>

namespace nkm::wire {

// Quiet time before the first keep-alive probe, and between probes.
inline constexpr std::chrono::seconds kKeepAliveIdle{2};
inline constexpr std::chrono::seconds kKeepAliveInterval{1};
// A peer that has acknowledged nothing for this long is dead.
inline constexpr std::chrono::seconds kSilentPeerTimeout{5};

// Sets the above on a connected TCP socket. False when the system refused
// one of them; the connection then works as before, without the bound.
bool WatchForSilentPeer(int socket_fd);

}  // namespace nkm::wire
