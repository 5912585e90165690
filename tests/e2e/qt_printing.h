// Lets test failures show Qt strings and lists of log lines as text.
#pragma once

#include <QString>
#include <QStringList>
#include <ostream>

inline void PrintTo(const QString& Text, std::ostream* Out) {
  *Out << '"' << Text.toStdString() << '"';
}

inline void PrintTo(const QStringList& Lines, std::ostream* Out) {
  *Out << "\n";
  for (const QString& Line : Lines) *Out << "  \"" << Line.toStdString() << "\"\n";
}
