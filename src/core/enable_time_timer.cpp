#include "enable_time_timer.h"

#include <QTimerEvent>

namespace nkm7 {

EnableTimeTimer::EnableTimeTimer(QObject* Parent) : QTimer(Parent) {
  // Every start, and a new interval while running, begins a new schedule.
  ActiveChanged = bindableActive().addNotifier([this] { Restart(); });
  IntervalChanged = bindableInterval().addNotifier([this] { Restart(); });
}

void EnableTimeTimer::Restart() {
  if (!isActive()) {
    NextTick.stop();
    return;
  }
  Schedule.Start(TickSchedule::Clock::now(), std::chrono::milliseconds(interval()));
  ArmNextTick();
}

void EnableTimeTimer::ArmNextTick() {
  NextTick.start(Schedule.WaitMs(TickSchedule::Clock::now()), Qt::PreciseTimer, this);
}

void EnableTimeTimer::timerEvent(QTimerEvent* Event) {
  if (Event->timerId() == timerId()) {
    return;
  }
  if (Event->timerId() != NextTick.timerId()) {
    QTimer::timerEvent(Event);
    return;
  }
  Schedule.Fired();
  ArmNextTick();
  // The QTimer emits timeout (and stops itself when single-shot) for an event
  // of its own timer.
  QTimerEvent Tick(timerId());
  QTimer::timerEvent(&Tick);
}

}  // namespace nkm7
