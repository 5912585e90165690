// Bounded waits: every blocking step of a library call runs against a deadline.
#pragma once

#include <chrono>

namespace nkm::client {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// How long one request may wait for its reply: a few seconds, or what the
// environment variable NKM_TIMEOUT_MS says (tests shorten it).
std::chrono::milliseconds RequestTimeout();

inline Deadline RequestDeadline() {
  return Clock::now() + RequestTimeout();
}

// Milliseconds left until the deadline, for poll(): 0 once it has passed, -1
// (wait for ever) for Deadline::max().
int PollTimeoutMs(Deadline deadline);

}  // namespace nkm::client
