// The operator's side of the window: the real main window of the program,
// shown offscreen, its controls found by their designer names among Form1's
// children and worked the way an operator works them, the log read back from
// Memo1 line by line.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QWidget;
class TForm1;

class OperatorDesk {
 public:
  OperatorDesk();
  ~OperatorDesk();
  OperatorDesk(const OperatorDesk&) = delete;
  OperatorDesk& operator=(const OperatorDesk&) = delete;

  QWidget& Window() const;

  void Click(const char* Button);
  // A click on the check box: it flips, and its handler sees the new state.
  void Toggle(const char* CheckBox);
  bool Checked(const char* CheckBox) const;
  // Picks the entry from the selector's list, as with the mouse.
  void Pick(const char* ComboBox, int Entry);
  QStringList Entries(const char* ComboBox) const;
  QString Chosen(const char* ComboBox) const;
  void Type(const char* Edit, const QString& Text);
  QString Text(const char* Edit) const;
  bool Visible(const char* Widget) const;
  bool TimerRunning(const char* Timer) const;

  QStringList Lines() const;
  qsizetype Count(const QString& Line) const;
  // Lets the window's timers and events run until the line is in the log
  // `Times` times; false when it does not get there in time.
  bool WaitForLine(const QString& Line, int TimeoutMs, qsizetype Times = 1);
  bool WaitFor(const std::function<bool()>& Condition, int TimeoutMs);
  // Lets the window run for that long.
  void Idle(int Ms);

  void CloseWindow();

 private:
  template <class Widget>
  Widget* Find(const char* Name) const;

  std::unique_ptr<TForm1> Form;
};
