#include "error_report.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace nkm7 {

void ReportError(QWidget* Parent, const QString& Message) {
  // Titled with the application's name, as the program sets no title of its own.
  QMessageBox Box(QMessageBox::Critical, QCoreApplication::applicationName(), Message,
                  QMessageBox::Ok, Parent);
  Box.setObjectName(QStringLiteral("ErrorReport"));
  Box.exec();
}

}  // namespace nkm7
