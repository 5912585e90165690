#include "error_report.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

namespace {

TEST(ErrorReport, IsAModalCriticalBoxWithOkThatReturnsOnceClosed) {
  QWidget Window;
  Window.show();
  bool Seen = false;
  QTimer::singleShot(0, [&] {
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(Box, nullptr);
    Seen = true;
    EXPECT_EQ(Box->icon(), QMessageBox::Critical);
    EXPECT_EQ(Box->standardButtons(), QMessageBox::Ok);
    EXPECT_EQ(Box->text(), QStringLiteral("«12x» не является целым числом"));
    EXPECT_EQ(Box->parentWidget(), &Window);
    Box->button(QMessageBox::Ok)->click();
  });
  nkm7::ReportError(&Window, QStringLiteral("«12x» не является целым числом"));
  EXPECT_TRUE(Seen);
}

}  // namespace
