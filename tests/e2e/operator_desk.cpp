/*
 * Drives the form through its controls' object names and reads back what they show. Controls are
 * looked up through Find, which records a test failure and returns null for a missing one; the
 * caller then does nothing or returns an empty or false value, and the test goes on. Waiting runs
 * the Qt event loop, so the form's timers keep firing meanwhile.
 */
#include "operator_desk.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "NKM7_UNIT_TEST.h"

OperatorDesk::OperatorDesk() : Form(std::make_unique<TForm1>()) {
  EXPECT_EQ(Form->objectName(), QStringLiteral("Form1"));
  Form->show();
}

// The program's variables outlive the window, as in the program itself; a
// desk closes its window so the next test's window starts with nothing open.
OperatorDesk::~OperatorDesk() {
  // A test may already have closed the window through CloseWindow.
  if (Form->isVisible()) Form->close();
}

QWidget& OperatorDesk::Window() const {
  return *Form;
}

template <class Widget>
Widget* OperatorDesk::Find(const char* Name) const {
  // Searches the whole tree of children and also gives null when the name exists but the type
  // differs.
  auto* Found = Form->findChild<Widget*>(QString::fromLatin1(Name));
  if (Found == nullptr) ADD_FAILURE() << "Form1 has no control " << Name;
  return Found;
}

void OperatorDesk::Click(const char* Button) {
  if (auto* Found = Find<QPushButton>(Button)) QTest::mouseClick(Found, Qt::LeftButton);
}

void OperatorDesk::Toggle(const char* CheckBox) {
  if (auto* Found = Find<QCheckBox>(CheckBox)) Found->click();
}

bool OperatorDesk::Checked(const char* CheckBox) const {
  auto* Found = Find<QCheckBox>(CheckBox);
  return Found != nullptr && Found->isChecked();
}

void OperatorDesk::Pick(const char* ComboBox, int Entry) {
  auto* Found = Find<QComboBox>(ComboBox);
  if (Found == nullptr) return;
  Found->setCurrentIndex(Entry);
  // setCurrentIndex does not emit activated, which Qt keeps for a user's choice, so it is emitted
  // by hand, after the index is set so that handlers see the new entry.
  emit Found->activated(Entry);
}

QStringList OperatorDesk::Entries(const char* ComboBox) const {
  QStringList Items;
  if (auto* Found = Find<QComboBox>(ComboBox)) {
    for (int I = 0; I < Found->count(); ++I) Items << Found->itemText(I);
  }
  return Items;
}

QString OperatorDesk::Chosen(const char* ComboBox) const {
  auto* Found = Find<QComboBox>(ComboBox);
  return Found != nullptr ? Found->currentText() : QString();
}

void OperatorDesk::Type(const char* Edit, const QString& Text) {
  auto* Found = Find<QLineEdit>(Edit);
  if (Found == nullptr) return;
  // Without clearing the field first, the keys would add to the old text.
  Found->selectAll();
  QTest::keyClick(Found, Qt::Key_Delete);
  QTest::keyClicks(Found, Text);
}

QString OperatorDesk::Text(const char* Edit) const {
  auto* Found = Find<QLineEdit>(Edit);
  return Found != nullptr ? Found->text() : QString();
}

bool OperatorDesk::Visible(const char* Widget) const {
  auto* Found = Find<QWidget>(Widget);
  // True only if the parents are visible too.
  return Found != nullptr && Found->isVisible();
}

bool OperatorDesk::TimerRunning(const char* Timer) const {
  auto* Found = Find<QTimer>(Timer);
  return Found != nullptr && Found->isActive();
}

QStringList OperatorDesk::Lines() const {
  auto* Memo = Find<QPlainTextEdit>("Memo1");
  // Splitting an empty text would give one empty line and shift every count by one.
  if (Memo == nullptr || Memo->document()->isEmpty()) return {};
  return Memo->toPlainText().split(u'\n');
}

qsizetype OperatorDesk::Count(const QString& Line) const {
  return Lines().count(Line);
}

bool OperatorDesk::WaitForLine(const QString& Line, int TimeoutMs, qsizetype Times) {
  return WaitFor([&] { return Count(Line) >= Times; }, TimeoutMs);
}

bool OperatorDesk::WaitFor(const std::function<bool()>& Condition, int TimeoutMs) {
  return QTest::qWaitFor(Condition, TimeoutMs);
}

void OperatorDesk::Idle(int Ms) {
  QTest::qWait(Ms);
}

void OperatorDesk::CloseWindow() {
  Form->close();
}
