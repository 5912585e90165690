// The operation log: the operator's only report of what the libraries answered.
#pragma once

#include <QString>
#include <cstdint>
#include <initializer_list>

class QPlainTextEdit;

namespace nkm7 {

// Past this many lines the next logged result empties the view first, so a long
// session cannot grow the log without bound.
inline constexpr int kLogLineCap = 10000;

// Lines the view holds. An empty view counts 0, although its document always
// has one block.
int LogLineCount(const QPlainTextEdit* View);

// Appends the step's text with " : ОК " for a code of 0 and up, or with
// " : Ошибка " and the code for a negative one; answers whether the step failed.
bool LogResult(int32_t Code, QPlainTextEdit* View, const QString& Text);

// A result as LogResult takes it: the code and the step's text.
struct LoggedResult {
  int32_t Code;
  QString Text;
};

// Logs the results in order, leaving the view as one LogResult call for each
// would, the line cap tested before each line, but with one append: an append
// costs about as much for a block of lines as for one.
void LogResults(QPlainTextEdit* View, std::initializer_list<LoggedResult> Results);

// Appends lines as they are, without suffix and without the line cap. Several
// lines go in one call joined by '\n': one append of a block is far cheaper
// than one append per line.
void AppendLogLines(QPlainTextEdit* View, const QString& Lines);

}  // namespace nkm7
