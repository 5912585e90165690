/*
 * Turns a deadline into a poll() time-out, rounded up so that 0.2 ms left waits 1 ms instead of
 * spinning at 0.
 */
#include "nkm/client/deadline.h"

namespace nkm::client {

int PollTimeoutMs(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return 0;
  constexpr long long kMaxPollMs = 1 << 30;
  return static_cast<int>(left.count() < kMaxPollMs ? left.count() : kMaxPollMs);
}

}  // namespace nkm::client
