// The form unit: the main window Form1 of class TForm1, its controls from the
// design, its three timers and the twelve event handlers wired to them.
#pragma once

#include <QWidget>

#include "connection.h"
#include "ui_NKM7_UNIT_TEST.h"

class QCloseEvent;
class QTimer;

class TForm1 : public QWidget, public Ui::TForm1 {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* Parent = nullptr);

  QTimer* Timer1;  // mark counters, 100 ms, running from the start
  QTimer* Timer2;  // stream ticks, 10 ms from when it was started
  QTimer* Timer5;  // cyclic port reads, 70 ms

  void Button1Click();
  void ComboBox1Change();
  void ComboBox2Change();
  void FormClose();

  void Button2Click();
  void CheckBox1Click();
  void Timer1Timer();

  void Button4Click();
  void CheckBox5Click();
  void Timer5Timer();

  void CheckBox2Click();
  void Timer2Timer();

 protected:
  void closeEvent(QCloseEvent* Event) override;

 private:
  QTimer* MakeTimer(QTimer* Timer, const char* Name, int IntervalMs);
  nkm7::ConnectionControls ConnectionControls();
};
