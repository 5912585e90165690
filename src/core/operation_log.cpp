/*
 * Turns result codes into log lines and empties the view once it has grown past the line cap.
 * LogResult and LogResults build their text with ResultLine and test the cap before a line is
 * added; AppendLogLines does neither.
 */
#include "operation_log.h"

#include <QPlainTextEdit>
#include <QStringList>
#include <QTextDocument>

namespace nkm7 {

int LogLineCount(const QPlainTextEdit* View) {
  const QTextDocument* Document = View->document();
  return Document->isEmpty() ? 0 : Document->blockCount();
}

namespace {

QString ResultLine(int32_t Code, const QString& Text) {
  if (Code < 0) {
    return Text + QStringLiteral(" : Ошибка ") + QString::number(Code);
  }
  return Text + QStringLiteral(" : ОК ");
}

}  // namespace

bool LogResult(int32_t Code, QPlainTextEdit* View, const QString& Text) {
  // At 10000 lines one more is still added; at 10001 the view is emptied and the new line becomes
  // its first.
  if (LogLineCount(View) > kLogLineCap) {
    View->clear();
  }
  View->appendPlainText(ResultLine(Code, Text));
  return Code < 0;
}

void LogResults(QPlainTextEdit* View, std::initializer_list<LoggedResult> Results) {
  // Counts the view's lines plus the pending ones. From 9999 lines, the third result finds 10001,
  // drops the view and both pending lines, and is left alone.
  int Lines = LogLineCount(View);
  QStringList Pending;
  for (const LoggedResult& Result : Results) {
    // Past the cap the lines one call at a time would have appended go with
    // the view's own.
    if (Lines > kLogLineCap) {
      View->clear();
      Pending.clear();
      Lines = 0;
    }
    Pending << ResultLine(Result.Code, Result.Text);
    ++Lines;
  }
  if (!Pending.isEmpty()) {
    View->appendPlainText(Pending.join(u'\n'));
  }
}

void AppendLogLines(QPlainTextEdit* View, const QString& Lines) {
  View->appendPlainText(Lines);
}

}  // namespace nkm7
