// nkm7-stream-soak: the program's own window streaming for a long time, as the
// operator runs it: ПОИСК, the rate typed into Edit1, CheckBox2 ticked. Every
// 100 ms it reads the log lines added since, counting packets, data checks
// passed, short-packet dumps and data-check failures, and every 10 s it
// samples its own resident memory.
//   nkm7-stream-soak RATE SECONDS
// The crate server is the one NKM_SERVER_PORT names. Exits 1 when the stream
// stopped, a packet was short or a check failed.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <cstdio>

#include "NKM7_UNIT_TEST.h"
#include "window_log_tally.h"

namespace {

long ResidentKiB() {
  QFile Status(QStringLiteral("/proc/self/status"));
  if (!Status.open(QIODevice::ReadOnly)) return -1;
  const QRegularExpressionMatch Match = QRegularExpression(QStringLiteral("VmRSS:\\s+([0-9]+) kB"))
                                            .match(QString::fromLatin1(Status.readAll()));
  return Match.hasMatch() ? Match.captured(1).toLong() : -1;
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  const QStringList Arguments = QApplication::arguments();
  if (Arguments.size() != 3 || Arguments[1].toInt() < 1 || Arguments[2].toInt() < 1) {
    std::fprintf(stderr, "usage: nkm7-stream-soak RATE SECONDS\n");
    return 2;
  }
  const QString Rate = Arguments[1];
  const qint64 LengthMs = Arguments[2].toLongLong() * 1000;

  TForm1 Form1;
  Form1.show();
  Form1.findChild<QPushButton*>(QStringLiteral("Button1"))->click();
  auto* Memo = Form1.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
  if (!Form1.GroupBox2->isVisible()) {
    std::fprintf(stderr, "nkm7-stream-soak: the search did not open a module:\n%s\n",
                 qPrintable(Memo->toPlainText()));
    return 1;
  }
  Form1.findChild<QLineEdit*>(QStringLiteral("Edit1"))->setText(Rate);
  Form1.findChild<QCheckBox*>(QStringLiteral("CheckBox2"))->click();

  nkm7::test::WindowLogTally Counts;
  int Next = 0;
  QElapsedTimer Clock;
  Clock.start();
  QTimer Reader;
  QObject::connect(&Reader, &QTimer::timeout, [&] {
    nkm7::test::CountLogLines(*Memo, Next, Counts);
    if (Clock.elapsed() >= LengthMs || !Form1.Timer2->isActive()) Application.quit();
  });
  Reader.start(100);
  QTimer Sampler;
  QObject::connect(&Sampler, &QTimer::timeout, [&] {
    std::printf("%6lld s  rss %ld KiB  packets %lld  checks passed %lld  short %lld  failed %lld\n",
                Clock.elapsed() / 1000, ResidentKiB(), Counts.Packets, Counts.ChecksPassed,
                Counts.ShortPackets, Counts.FailedChecks);
    std::fflush(stdout);
  });
  Sampler.start(10000);
  Application.exec();

  nkm7::test::CountLogLines(*Memo, Next, Counts);
  const bool Running = Form1.Timer2->isActive();
  std::printf(
      "rate %s for %.1f s: %lld packets, %lld checks passed, %lld short packets, "
      "%lld failed checks, stream %s, rss %ld KiB at the end\n",
      qPrintable(Rate), Clock.elapsed() / 1000.0, Counts.Packets, Counts.ChecksPassed,
      Counts.ShortPackets, Counts.FailedChecks, Running ? "still running" : "STOPPED",
      ResidentKiB());
  Form1.close();
  return Running && Counts.ShortPackets == 0 && Counts.FailedChecks == 0 ? 0 : 1;
}
