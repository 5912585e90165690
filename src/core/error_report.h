// The report of an error that escapes an event handler: the handler stops where
// the error arose, the operator reads the message, and the window goes on.
#pragma once

#include <QString>

class QWidget;

namespace nkm7 {

// Shows Message in a modal box with the critical icon and an OK button, over
// Parent, and returns when the operator has closed it.
void ReportError(QWidget* Parent, const QString& Message);

}  // namespace nkm7
