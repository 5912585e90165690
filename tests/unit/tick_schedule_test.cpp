// The stream timer's deadlines: counted from the start, a late tick made up at
// once, nothing early; and the timer built on them ticks and stops as a QTimer.
#include "tick_schedule.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "enable_time_timer.h"

namespace nkm7 {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = TickSchedule::Clock;

const Clock::time_point T0 = Clock::time_point{} + std::chrono::hours(1);

TEST(TickSchedule, DeadlinesCountFromTheStartWhateverTheFiringTimes) {
  TickSchedule Schedule;
  Schedule.Start(T0, milliseconds(10));
  EXPECT_EQ(Schedule.NextDeadline(), T0 + milliseconds(10));
  EXPECT_EQ(Schedule.WaitMs(T0), 10);
  // Each tick fires 3 ms late; the next is still due on the 10-ms grid, not
  // 10 ms after the late firing.
  for (int Tick = 1; Tick <= 100; ++Tick) {
    const Clock::time_point FiredAt = T0 + milliseconds(10 * Tick + 3);
    Schedule.Fired();
    EXPECT_EQ(Schedule.NextDeadline(), T0 + milliseconds(10 * (Tick + 1)));
    EXPECT_EQ(Schedule.WaitMs(FiredAt), 7) << "tick " << Tick;
  }
  EXPECT_EQ(Schedule.FiredTicks(), 100u);
}

TEST(TickSchedule, ALateTickIsMadeUpAtOnceThenTheGridGoesOn) {
  TickSchedule Schedule;
  Schedule.Start(T0, milliseconds(10));
  // The first tick fires 35 ms late: ticks 2 and 3 are overdue by then and
  // come at once, tick 4 on its own deadline.
  const Clock::time_point Late = T0 + milliseconds(45);
  Schedule.Fired();
  EXPECT_EQ(Schedule.WaitMs(Late), 0);
  Schedule.Fired();
  EXPECT_EQ(Schedule.WaitMs(Late), 0);
  Schedule.Fired();
  EXPECT_EQ(Schedule.NextDeadline(), T0 + milliseconds(40));
  EXPECT_EQ(Schedule.WaitMs(Late), 0);
  Schedule.Fired();
  EXPECT_EQ(Schedule.WaitMs(Late), 5);
}

TEST(TickSchedule, WaitsRoundUpSoNoTickComesEarly) {
  TickSchedule Schedule;
  Schedule.Start(T0, microseconds(10500));
  const struct {
    microseconds Now;
    int Wait;
  } Cases[] = {{microseconds(0), 11},   {microseconds(500), 10},  {microseconds(501), 10},
               {microseconds(9499), 2}, {microseconds(10499), 1}, {microseconds(10500), 0},
               {microseconds(99999), 0}};
  for (const auto& Case : Cases) {
    EXPECT_EQ(Schedule.WaitMs(T0 + Case.Now), Case.Wait) << Case.Now.count() << " us";
  }
  // A new start forgets the ticks of the old one.
  Schedule.Fired();
  Schedule.Start(T0 + milliseconds(100), milliseconds(10));
  EXPECT_EQ(Schedule.FiredTicks(), 0u);
  EXPECT_EQ(Schedule.NextDeadline(), T0 + milliseconds(110));
}

// Not a timing test: only that starting and stopping reach the schedule, and
// the ticks come as a QTimer's do.
TEST(EnableTimeTimer, TicksWhileActiveAndNotAfterStop) {
  EnableTimeTimer Timer;
  Timer.setInterval(5);
  QSignalSpy Ticks(&Timer, &QTimer::timeout);
  Timer.start();
  EXPECT_TRUE(Timer.isActive());
  EXPECT_EQ(Timer.interval(), 5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Ticks.count() >= 3; }, 5000));
  Timer.stop();
  const auto Seen = Ticks.count();
  QTest::qWait(30);
  EXPECT_EQ(Ticks.count(), Seen) << "no tick after stop";
  // Single-shot: one tick, then inactive, as a QTimer.
  Timer.setSingleShot(true);
  Timer.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Ticks.count() == Seen + 1; }, 5000));
  QTest::qWait(30);
  EXPECT_EQ(Ticks.count(), Seen + 1);
  EXPECT_FALSE(Timer.isActive());
}

}  // namespace
}  // namespace nkm7
