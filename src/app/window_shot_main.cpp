// Takes the picture of the main window for the documents: opens the window,
// runs the search as the operator would, lets the timers refresh, saves the
// window as a PNG to the path given and closes it.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>

#include "NKM7_UNIT_TEST.h"

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  const QStringList Arguments = QApplication::arguments();
  if (Arguments.size() != 2) {
    std::fprintf(stderr, "usage: nkm7-window-shot FILE.png\n");
    return 2;
  }

  TForm1 Form1;
  Form1.show();
  Form1.Button1->click();

  constexpr int kSettleMs = 400;
  QElapsedTimer Settling;
  Settling.start();
  while (Settling.elapsed() < kSettleMs) {
    Application.processEvents(QEventLoop::AllEvents, 20);
  }

  const bool Saved = Form1.grab().save(Arguments[1], "PNG");
  Form1.close();
  if (!Saved) {
    std::fprintf(stderr, "nkm7-window-shot: cannot write %s\n", qPrintable(Arguments[1]));
    return 1;
  }
  return 0;
}
