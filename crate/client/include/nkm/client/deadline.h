// Bounded waits: every blocking step of a library call runs against a deadline.
#pragma once

#include <chrono>

namespace nkm::client {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline DeadlineAfter(std::chrono::milliseconds timeout) {
  return Clock::now() + timeout;
}

// Milliseconds left until the deadline, for poll(): 0 once it has passed, -1
// (wait for ever) for Deadline::max().
int PollTimeoutMs(Deadline deadline);

}  // namespace nkm::client
