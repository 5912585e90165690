// nkm7-net-window: the program's own window, offscreen, as an operator runs it
// on a bad network: ПОИСК, the rate typed into Edit1, CheckBox2 ticked; when
// the stream stops (a short packet or a failed check stops it), CheckBox2 is
// cleared and ПОИСК clicked once a second until the search opens the module,
// then CheckBox2 ticked again.
//   nkm7-net-window RATE SECONDS
// The crate server is the one NKM_SERVER_ADDRESS and NKM_SERVER_PORT name.
// Lines for a script, times as seconds since the epoch:
//   log t=T TEXT          each log line with "Ошибка" in it (dump rows are not)
//   stopped t=T           the stream stopped
//   search t=T ok|TEXT    a search after a stop, and its last log line
//   resumed t=T           the first checked packet after it
//   window packets=... (the summary)
// Exits 0 when the stream runs at the end, every check passed and, after a
// stop, the stream ran again.
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

#include "NKM7_UNIT_TEST.h"
#include "window_log_tally.h"

namespace {

double Now() {
  return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

// The operator's own counts beside the window's stream lines.
struct Tally {
  nkm7::test::WindowLogTally Log;
  long long Stops = 0;
  long long Searches = 0;
  long long ErrorLines = 0;
};

// Reads the log lines from `Next` on; true when a packet's check passed
// among them.
bool Count(const QPlainTextEdit& Memo, int& Next, Tally& Counts) {
  const bool Passed = nkm7::test::CountLogLines(Memo, Next, Counts.Log, [&](const QString& Text) {
    // The first lines of each kind are enough to show what the log said.
    if (Text.contains(QStringLiteral("Ошибка")) && ++Counts.ErrorLines <= 40) {
      std::printf("log t=%.3f %s\n", Now(), qPrintable(Text));
    }
  });
  std::fflush(stdout);
  return Passed;
}

QString LastLine(const QPlainTextEdit& Memo) {
  return Memo.document()->lastBlock().text();
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  const QStringList Arguments = QApplication::arguments();
  if (Arguments.size() != 3 || Arguments[1].toInt() < 1 || Arguments[2].toInt() < 1) {
    std::fprintf(stderr, "usage: nkm7-net-window RATE SECONDS\n");
    return 2;
  }
  const QString Rate = Arguments[1];
  const qint64 LengthMs = Arguments[2].toLongLong() * 1000;

  TForm1 Form1;
  Form1.show();
  auto* Search = Form1.findChild<QPushButton*>(QStringLiteral("Button1"));
  auto* Streaming = Form1.findChild<QCheckBox*>(QStringLiteral("CheckBox2"));
  auto* RateEdit = Form1.findChild<QLineEdit*>(QStringLiteral("Edit1"));
  auto* Memo = Form1.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
  const QString Opened = QStringLiteral(" Открываем НКМ : ОК ");
  Search->click();
  if (LastLine(*Memo) != Opened) {
    std::fprintf(stderr, "nkm7-net-window: the search did not open a module:\n%s\n",
                 qPrintable(Memo->toPlainText()));
    return 1;
  }
  RateEdit->setText(Rate);
  Streaming->click();

  enum class State { kStreaming, kSearching, kResuming } Phase = State::kStreaming;
  bool EverStopped = false;
  Tally Counts;
  int Next = 0;
  QElapsedTimer Clock;
  Clock.start();
  qint64 NextSearchMs = 0;
  QTimer Operator;
  QObject::connect(&Operator, &QTimer::timeout, [&] {
    const bool Passed = Count(*Memo, Next, Counts);
    if (Clock.elapsed() >= LengthMs) {
      Application.quit();
      return;
    }
    if (Phase == State::kResuming && Passed) {
      Phase = State::kStreaming;
      std::printf("resumed t=%.3f\n", Now());
    }
    if (Phase != State::kSearching && !Form1.Timer2->isActive()) {
      Phase = State::kSearching;
      EverStopped = true;
      ++Counts.Stops;
      std::printf("stopped t=%.3f\n", Now());
      if (Streaming->isChecked()) Streaming->click();
    }
    if (Phase == State::kSearching && Clock.elapsed() >= NextSearchMs) {
      NextSearchMs = Clock.elapsed() + 1000;
      ++Counts.Searches;
      Search->click();
      Count(*Memo, Next, Counts);
      const QString Last = LastLine(*Memo);
      std::printf("search t=%.3f %s\n", Now(), Last == Opened ? "ok" : qPrintable(Last));
      if (Last == Opened) {
        RateEdit->setText(Rate);
        Streaming->click();
        Phase = State::kResuming;
      }
    }
    std::fflush(stdout);
  });
  Operator.start(100);
  Application.exec();

  Count(*Memo, Next, Counts);
  const bool Running = Form1.Timer2->isActive() && Phase == State::kStreaming;
  std::printf(
      "window seconds=%.1f packets=%lld checks_passed=%lld short=%lld failed_checks=%lld "
      "stops=%lld searches=%lld running=%d\n",
      Clock.elapsed() / 1000.0, Counts.Log.Packets, Counts.Log.ChecksPassed,
      Counts.Log.ShortPackets, Counts.Log.FailedChecks, Counts.Stops, Counts.Searches,
      Running ? 1 : 0);
  std::fflush(stdout);
  Form1.close();
  return Running && Counts.Log.FailedChecks == 0 && (!EverStopped || Counts.Searches > 0) ? 0 : 1;
}
