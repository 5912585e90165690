// When the ticks of a periodic timer are due: tick n at the enable time plus n
// intervals, however late the ticks before it ran. A late tick is made up at
// once instead of pushing every later one back, so the timer keeps its count
// of ticks over any stretch of time; a timer that waits one interval from each
// firing loses a little on every tick and never gets it back.
#pragma once

#include <chrono>
#include <cstdint>

namespace nkm7 {

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // Enabled at `Enabled`: the first tick is due one interval later.
  void Start(Clock::time_point Enabled, std::chrono::nanoseconds Interval);
  // The tick that was due has fired: the next one is due one interval after
  // its deadline.
  void Fired() { ++Ticks; }

  Clock::time_point NextDeadline() const;
  // The wait from `Now` to the next deadline in whole milliseconds, rounded up
  // so that no tick comes early; 0 when it is due.
  int WaitMs(Clock::time_point Now) const;
  uint64_t FiredTicks() const { return Ticks; }

 private:
  Clock::time_point EnableTime{};
  std::chrono::nanoseconds Interval{0};
  uint64_t Ticks = 0;
};

}  // namespace nkm7
