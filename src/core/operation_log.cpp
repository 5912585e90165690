#include "operation_log.h"

#include <QPlainTextEdit>
#include <QTextDocument>

namespace nkm7 {

int LogLineCount(const QPlainTextEdit* View) {
  const QTextDocument* Document = View->document();
  return Document->isEmpty() ? 0 : Document->blockCount();
}

bool LogResult(int32_t Code, QPlainTextEdit* View, const QString& Text) {
  if (LogLineCount(View) > kLogLineCap) {
    View->clear();
  }
  if (Code < 0) {
    View->appendPlainText(Text + QStringLiteral(" : Ошибка ") + QString::number(Code));
    return true;
  }
  View->appendPlainText(Text + QStringLiteral(" : ОК "));
  return false;
}

void AppendLogLines(QPlainTextEdit* View, const QString& Lines) {
  View->appendPlainText(Lines);
}

}  // namespace nkm7
