// Takes the pictures of the main window for the documents: opens the window,
// runs the search as the operator would, then the operation the scene names,
// lets the timers refresh, saves the window as a PNG to the path given and
// closes it.
//   search  the search alone (the default)
//   port    the second crate chosen as the operator would, a single port read
//   marks   second marks on and two start marks
//   stream  a stream at 1000 words/s for two packets
//   dump    a stream until its data check fails, the log turned to the dump's
//           first line (the server is told beforehand to lose a word)
#include <QApplication>
#include <QElapsedTimer>
#include <QStringView>
#include <QTextCursor>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "NKM7_UNIT_TEST.h"

namespace {

// Delivers events until the time is up or the condition holds.
void Settle(QApplication& Application, int Ms, const std::function<bool()>& Done = {}) {
  QElapsedTimer Settling;
  Settling.start();
  while (Settling.elapsed() < Ms && !(Done && Done())) {
    Application.processEvents(QEventLoop::AllEvents, 20);
  }
}

constexpr QStringView kDataCheckDumpStart = u"Ошибка:   -4046";

}  // namespace

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  const QStringList Arguments = QApplication::arguments();
  const QString Scene = Arguments.size() == 3 ? Arguments[2] : QStringLiteral("search");
  const QStringList Scenes = {QStringLiteral("search"), QStringLiteral("port"),
                              QStringLiteral("marks"), QStringLiteral("stream"),
                              QStringLiteral("dump")};
  if (Arguments.size() < 2 || Arguments.size() > 3 || !Scenes.contains(Scene)) {
    std::fprintf(stderr, "usage: nkm7-window-shot FILE.png [search|port|marks|stream|dump]\n");
    return 2;
  }

  TForm1 Form1;
  Form1.show();
  Form1.Button1->click();
  constexpr int kSettleMs = 400;
  Settle(Application, kSettleMs);

  if (Scene == QStringLiteral("port")) {
    // The demo layout's second crate starts with a module whose port reads a
    // constant with every nibble different from its neighbour.
    Form1.ComboBox1->setCurrentIndex(1);
    Form1.ComboBox1Change();
    Form1.Button4->click();
    Settle(Application, kSettleMs);
  } else if (Scene == QStringLiteral("marks")) {
    Form1.CheckBox1->setChecked(true);
    Form1.Button2->click();
    Form1.Button2->click();
    // The first second mark falls one second after they are switched on.
    Settle(Application, 1300);
  } else if (Scene == QStringLiteral("stream")) {
    Form1.CheckBox2->setChecked(true);
    Settle(Application, 2300);
  } else if (Scene == QStringLiteral("dump")) {
    Form1.CheckBox2->setChecked(true);
    Settle(Application, 5000, [&] { return !Form1.Timer2->isActive(); });
    QTextCursor DumpStart = Form1.Memo1->document()->find(kDataCheckDumpStart.toString());
    if (!DumpStart.isNull()) {
      DumpStart.movePosition(QTextCursor::StartOfBlock);
      // From the end, turning back to the dump leaves its first line on top.
      Form1.Memo1->moveCursor(QTextCursor::End);
      Form1.Memo1->setTextCursor(DumpStart);
      Form1.Memo1->ensureCursorVisible();
    }
    Settle(Application, 100);
  }

  const bool Saved = Form1.grab().save(Arguments[1], "PNG");
  Form1.close();
  if (!Saved) {
    std::fprintf(stderr, "nkm7-window-shot: cannot write %s\n", qPrintable(Arguments[1]));
    return 1;
  }
  return 0;
}
