#include "nkm/wire/silent_peer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace nkm::wire {

namespace {

bool Set(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

int Seconds(std::chrono::seconds s) {
  return static_cast<int>(s.count());
}

}  // namespace

bool WatchForSilentPeer(int socket_fd) {
  // With a user time-out set the kernel ends the connection by it rather
  // than by the probe count; the count still bounds it where it does not.
  const int probes = Seconds(kSilentPeerTimeout - kKeepAliveIdle) / Seconds(kKeepAliveInterval) + 1;
  bool all = Set(socket_fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  all = Set(socket_fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(kKeepAliveIdle)) && all;
  all = Set(socket_fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(kKeepAliveInterval)) && all;
  all = Set(socket_fd, IPPROTO_TCP, TCP_KEEPCNT, probes) && all;
  all = Set(socket_fd, IPPROTO_TCP, TCP_USER_TIMEOUT,
            static_cast<int>(std::chrono::milliseconds(kSilentPeerTimeout).count())) &&
        all;
  return all;
}

}  // namespace nkm::wire
