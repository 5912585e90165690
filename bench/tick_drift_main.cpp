// nkm7_tick_drift: how many ticks a 10-ms timer delivers over a stretch of
// time when its handler takes a while and now and then much longer (a paint,
// a busy machine), for the program's stream timer and for plain QTimers.
//   nkm7_tick_drift [SECONDS]   default 10
// Each tick busy-waits 2 ms; every 50th 25 ms instead. Prints one line per
// timer: its kind, the ticks per second it delivered, and the ticks due.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "enable_time_timer.h"

namespace {

void BusyWait(int Ms) {
  QElapsedTimer Clock;
  Clock.start();
  while (Clock.elapsed() < Ms) {
  }
}

double TicksPerSecond(QTimer& Timer, double Seconds) {
  int Ticks = 0;
  QElapsedTimer Clock;
  QObject::connect(&Timer, &QTimer::timeout, [&] {
    ++Ticks;
    BusyWait(Ticks % 50 == 0 ? 25 : 2);
    if (Clock.elapsed() >= Seconds * 1000) QCoreApplication::quit();
  });
  Timer.setInterval(10);
  Clock.start();
  Timer.start();
  QCoreApplication::exec();
  Timer.stop();
  return Ticks / (Clock.elapsed() / 1000.0);
}

}  // namespace

int main(int argc, char* argv[]) {
  QCoreApplication Application(argc, argv);
  const double Seconds = argc > 1 ? std::atof(argv[1]) : 10;
  if (!(Seconds > 0)) {
    std::fprintf(stderr, "usage: nkm7_tick_drift [SECONDS]\n");
    return 2;
  }
  struct Kind {
    const char* Name;
    std::unique_ptr<QTimer> Timer;
  };
  Kind Kinds[3] = {{"enable_time", std::make_unique<nkm7::EnableTimeTimer>()},
                   {"qtimer_coarse", std::make_unique<QTimer>()},
                   {"qtimer_precise", std::make_unique<QTimer>()}};
  Kinds[2].Timer->setTimerType(Qt::PreciseTimer);
  for (Kind& K : Kinds) {
    std::printf("timer=%s ticks_per_second=%.2f due=100.00\n", K.Name,
                TicksPerSecond(*K.Timer, Seconds));
    std::fflush(stdout);
  }
  return 0;
}
