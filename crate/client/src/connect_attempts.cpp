#include "nkm/client/connect_attempts.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "nkmapi.h"

namespace nkm::client {

namespace {

struct Attempt {
  int fd;
};

void CloseAll(std::vector<Attempt>& pending) {
  for (const Attempt& attempt : pending) ::close(attempt.fd);
  pending.clear();
}

// How long the attempt just started holds the next back: its even share of
// the time left with those still to start, at most kAttemptDelay.
Clock::duration ShareOf(Deadline deadline, std::size_t still_to_start) {
  if (deadline == Deadline::max()) return kAttemptDelay;
  const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
  return std::min<Clock::duration>(kAttemptDelay, left / static_cast<long>(still_to_start + 1));
}

// Milliseconds for poll() until the earlier of the deadline and `next`,
// rounded up, so a wait does not end a hair early and spin.
int WaitMs(Deadline deadline, Deadline next) {
  const Deadline until = std::min(deadline, next);
  if (until == Deadline::max()) return -1;
  const auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

int ConnectFirstOf(std::span<const ResolvedAddress> addresses, Deadline deadline, int32_t& result) {
  std::vector<Attempt> pending;
  std::vector<pollfd> polled;
  std::size_t next = 0;
  bool had_socket = false;
  Deadline next_start = Clock::now();
  for (;;) {
    // Start the next address once the one before has had its share, or at
    // once when nothing is in flight.
    while (next < addresses.size() && (next == 0 || Clock::now() < deadline) &&
           (pending.empty() || Clock::now() >= next_start)) {
      const ResolvedAddress& address = addresses[next++];
      const auto* peer = reinterpret_cast<const sockaddr*>(&address.address);
      const int fd = ::socket(peer->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      had_socket = true;
      if (::connect(fd, peer, address.length) == 0) {
        CloseAll(pending);
        result = NKM_OK;
        return fd;
      }
      if (errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      if (pending.size() >= kMaxPendingAttempts) {
        ::close(pending.front().fd);
        pending.erase(pending.begin());
      }
      pending.push_back({fd});
      next_start = Clock::now() + ShareOf(deadline, addresses.size() - next);
    }
    if (pending.empty() && next >= addresses.size()) {
      result = had_socket ? NKM_ERR_CONNECT : NKM_ERR_NO_RESOURCES;
      return -1;
    }
    if (Clock::now() >= deadline) {
      CloseAll(pending);
      result = NKM_ERR_TIMEOUT;
      return -1;
    }
    polled.clear();
    for (const Attempt& attempt : pending) polled.push_back({attempt.fd, POLLOUT, 0});
    const int ready =
        ::poll(polled.data(), polled.size(),
               WaitMs(deadline, next < addresses.size() ? next_start : Deadline::max()));
    if (ready < 0 && errno != EINTR) {
      CloseAll(pending);
      result = NKM_ERR_CONNECT;
      return -1;
    }
    if (ready <= 0) continue;
    std::vector<Attempt> still;
    int connected = -1;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const int fd = polled[i].fd;
      if (polled[i].revents == 0 || connected >= 0) {
        still.push_back({fd});
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        connected = fd;
      } else {
        ::close(fd);
      }
    }
    pending = std::move(still);
    if (connected >= 0) {
      CloseAll(pending);
      result = NKM_OK;
      return connected;
    }
  }
}

}  // namespace nkm::client
