#include "error_report.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "qt_printers.h"

namespace {

// What the report showed, read while it was open.
struct ShownBox {
  bool Shown = false;
  bool Modal = false;
  QMessageBox::Icon Icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons Buttons;
  QString Text;
  const QWidget* Parent = nullptr;
  bool ClosedByOk = false;
};

// Reads the first message box that opens and closes every dialog that does, OK
// first where there is one. The checks are made only once the report has
// returned: one that failed while the box was open would leave it waiting for
// an operator until the test run's time-out.
class BoxWatch {
 public:
  BoxWatch() {
    QObject::connect(&Timer, &QTimer::timeout, [this] { Look(); });
    Timer.start(10);
  }

  ShownBox Seen;

 private:
  void Look() {
    for (QWidget* Window : QApplication::topLevelWidgets()) {
      auto* Dialog = qobject_cast<QDialog*>(Window);
      if (Dialog == nullptr || !Dialog->isVisible()) continue;
      auto* Box = qobject_cast<QMessageBox*>(Dialog);
      if (Box != nullptr && !Seen.Shown) {
        Seen.Shown = true;
        Seen.Modal = QApplication::activeModalWidget() == Box;
        Seen.Icon = Box->icon();
        Seen.Buttons = Box->standardButtons();
        Seen.Text = Box->text();
        Seen.Parent = Box->parentWidget();
        if (QAbstractButton* Ok = Box->button(QMessageBox::Ok)) {
          Ok->click();
          Seen.ClosedByOk = !Box->isVisible();
        }
      }
      if (Dialog->isVisible()) Dialog->done(QDialog::Rejected);
    }
  }

  QTimer Timer;
};

TEST(ErrorReport, IsAModalCriticalBoxWithOkThatReturnsOnceClosed) {
  QWidget Window;
  Window.show();
  BoxWatch Watch;
  nkm7::ReportError(&Window, QStringLiteral("«12x» не является целым числом"));

  ASSERT_TRUE(Watch.Seen.Shown);
  EXPECT_TRUE(Watch.Seen.Modal);
  EXPECT_EQ(Watch.Seen.Icon, QMessageBox::Critical);
  EXPECT_EQ(Watch.Seen.Buttons, QMessageBox::Ok);
  EXPECT_EQ(Watch.Seen.Text, QStringLiteral("«12x» не является целым числом"));
  EXPECT_EQ(Watch.Seen.Parent, &Window);
  EXPECT_TRUE(Watch.Seen.ClosedByOk);
}

}  // namespace
