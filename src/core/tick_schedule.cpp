/*
 * Works out each deadline from the enable time and the count of fired ticks alone, so a late tick
 * shifts none after it.
 */
#include "tick_schedule.h"

#include <limits>

namespace nkm7 {

void TickSchedule::Start(Clock::time_point Enabled, std::chrono::nanoseconds Every) {
  EnableTime = Enabled;
  Interval = Every;
  Ticks = 0;
}

TickSchedule::Clock::time_point TickSchedule::NextDeadline() const {
  // With a 100 ms interval and 2 ticks fired, 300 ms after enabling.
  return EnableTime + Interval * static_cast<int64_t>(Ticks + 1);
}

int TickSchedule::WaitMs(Clock::time_point Now) const {
  const auto Left = NextDeadline() - Now;
  if (Left <= Clock::duration::zero()) {
    return 0;
  }
  // 2.1 ms left gives 3; a wait beyond int is capped.
  const auto Ms = std::chrono::ceil<std::chrono::milliseconds>(Left).count();
  return Ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(Ms);
}

}  // namespace nkm7
