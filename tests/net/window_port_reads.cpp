// nkm7-net-port-reads: the program's own window, offscreen, reading the port
// cyclically as an operator starts it: ПОИСК, then CheckBox5 ("Циклично")
// ticked. A cyclic read shows its word nowhere; each read adds one
// " Чтение порта" line to Memo1, so the time a read ends is the time its
// line appears, taken as the line is appended rather than when a poll finds
// it.
//   nkm7-net-port-reads SECONDS
// The crate server is the one NKM_SERVER_ADDRESS and NKM_SERVER_PORT name.
// Lines for a script:
//   log TEXT     each log line with "Ошибка" in it (the first 40)
//   port_reads seconds=... reads=... interval_median_ms=... interval_max_ms=...
//              errors=... running=0|1
// Exits 0 when reading ran to the end with no error line.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "NKM7_UNIT_TEST.h"

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  const QStringList Arguments = QApplication::arguments();
  if (Arguments.size() != 2 || Arguments[1].toInt() < 1) {
    std::fprintf(stderr, "usage: nkm7-net-port-reads SECONDS\n");
    return 2;
  }
  const qint64 LengthMs = Arguments[1].toLongLong() * 1000;

  TForm1 Form1;
  Form1.show();
  auto* Search = Form1.findChild<QPushButton*>(QStringLiteral("Button1"));
  auto* Cyclic = Form1.findChild<QCheckBox*>(QStringLiteral("CheckBox5"));
  auto* Memo = Form1.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
  Search->click();
  if (Memo->document()->lastBlock().text() != QStringLiteral(" Открываем НКМ : ОК ")) {
    std::fprintf(stderr, "nkm7-net-port-reads: the search did not open a module:\n%s\n",
                 qPrintable(Memo->toPlainText()));
    return 1;
  }

  QElapsedTimer Clock;
  std::vector<qint64> ReadEndsNs;
  long long ErrorLines = 0;
  // One read appends one line; the log's line cap may empty the view first,
  // which changes the text too and leaves an empty last line.
  QObject::connect(Memo, &QPlainTextEdit::textChanged, [&] {
    const QString Text = Memo->document()->lastBlock().text();
    if (Text.startsWith(QStringLiteral(" Чтение порта : ОК "))) {
      ReadEndsNs.push_back(Clock.nsecsElapsed());
    } else if (Text.contains(QStringLiteral("Ошибка")) && ++ErrorLines <= 40) {
      std::printf("log %s\n", qPrintable(Text));
    }
  });
  Clock.start();
  Cyclic->click();
  QTimer::singleShot(LengthMs, &Application, &QApplication::quit);
  Application.exec();

  std::vector<double> IntervalsMs;
  for (size_t k = 1; k < ReadEndsNs.size(); ++k) {
    IntervalsMs.push_back(static_cast<double>(ReadEndsNs[k] - ReadEndsNs[k - 1]) / 1e6);
  }
  double MedianMs = 0;
  double MaxMs = 0;
  if (!IntervalsMs.empty()) {
    std::vector<double> Sorted = IntervalsMs;
    std::nth_element(Sorted.begin(), Sorted.begin() + Sorted.size() / 2, Sorted.end());
    MedianMs = Sorted[Sorted.size() / 2];
    MaxMs = *std::max_element(IntervalsMs.begin(), IntervalsMs.end());
  }
  const bool Running = Form1.Timer5->isActive() && Cyclic->isChecked();
  std::printf(
      "port_reads seconds=%.1f reads=%zu interval_median_ms=%.1f interval_max_ms=%.1f "
      "errors=%lld running=%d\n",
      Clock.elapsed() / 1000.0, ReadEndsNs.size(), MedianMs, MaxMs, ErrorLines, Running ? 1 : 0);
  std::fflush(stdout);
  Form1.close();
  return Running && ErrorLines == 0 && !ReadEndsNs.empty() ? 0 : 1;
}
