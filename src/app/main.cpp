// NKM7_PRO_TEST: the bench test tool for one NKM7 digital-input module.
#include <QApplication>

#include "NKM7_UNIT_TEST.h"
#include "command_line.h"
#include "signal_close.h"

int main(int argc, char* argv[]) {
  if (const std::optional<int> Answered = AnswerCommandLine(argc, argv)) return *Answered;
  QApplication Application(argc, argv);
  TForm1 Form1;
  const SignalClose CloseOnSignals(&Form1);
  Form1.show();
  return Application.exec();
}
