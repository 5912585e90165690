// The start-up baseline: the program's window design, the same widgets, shown
// by a bare QWidget with none of the program's own code and no device
// libraries behind it.
#include <QApplication>
#include <QWidget>

#include "ui_NKM7_UNIT_TEST.h"

int main(int argc, char* argv[]) {
  QApplication Application(argc, argv);
  QWidget Form1;
  Ui::TForm1 Design;
  Design.setupUi(&Form1);
  Form1.show();
  return Application.exec();
}
