// A QTimer whose ticks come on the deadlines of a TickSchedule: every interval
// from when it was started, a late tick made up at once. To everything else
// it is the QTimer it derives from (start, stop, isActive, interval, timeout,
// its name); only when timeout is emitted differs.
//
// The ticks come from a precise timer of its own, set from the schedule after
// each tick and before its handlers run, so a tick's own nested event loop
// (a modal message box) still sees the ticks that fall due meanwhile, as a
// plain QTimer's would. The QTimer's own timer keeps running for isActive
// and is ignored.
#pragma once

#include <QBasicTimer>
#include <QProperty>
#include <QTimer>

#include "tick_schedule.h"

namespace nkm7 {

class EnableTimeTimer : public QTimer {
 public:
  explicit EnableTimeTimer(QObject* Parent = nullptr);

 protected:
  void timerEvent(QTimerEvent* Event) override;

 private:
  void Restart();
  void ArmNextTick();

  TickSchedule Schedule;
  QBasicTimer NextTick;
  QPropertyNotifier ActiveChanged;
  QPropertyNotifier IntervalChanged;
};

}  // namespace nkm7
