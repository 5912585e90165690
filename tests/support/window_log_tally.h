// What the program's window logged of its stream, counted from Memo1 by the
// programs that drive the window from outside (bench/load's soak, tests/net's
// operator): packet lines, data checks passed and failed, short-packet dumps.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QTextBlock>
#include <QTextDocument>

namespace nkm7::test {

struct WindowLogTally {
  long long Packets = 0;
  long long ChecksPassed = 0;
  long long ShortPackets = 0;
  long long FailedChecks = 0;
};

// Counts the log lines from `Next` on and hands each to `OnLine`; the log's
// line cap empties it from time to time, and then reading starts again from
// its first line. True when a packet's check passed among them.
template <class LineHandler>
bool CountLogLines(const QPlainTextEdit& Memo, int& Next, WindowLogTally& Counts,
                   LineHandler&& OnLine) {
  const QTextDocument& Log = *Memo.document();
  if (Log.blockCount() < Next) Next = 0;
  bool Passed = false;
  for (QTextBlock Line = Log.findBlockByNumber(Next); Line.isValid(); Line = Line.next(), ++Next) {
    const QString Text = Line.text();
    if (Text.startsWith(QStringLiteral(" Приняты данные : "))) {
      ++Counts.Packets;
    } else if (Text.startsWith(QStringLiteral("Проверка Данных:   "))) {
      if (Text.endsWith(QStringLiteral(" : ОК "))) {
        ++Counts.ChecksPassed;
        Passed = true;
      } else {
        ++Counts.FailedChecks;
      }
    } else if (Text == QStringLiteral("Ошибка : Принято меньше чем должно быть!")) {
      ++Counts.ShortPackets;
    }
    OnLine(Text);
  }
  return Passed;
}

inline bool CountLogLines(const QPlainTextEdit& Memo, int& Next, WindowLogTally& Counts) {
  return CountLogLines(Memo, Next, Counts, [](const QString&) {});
}

}  // namespace nkm7::test
