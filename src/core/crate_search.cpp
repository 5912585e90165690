/*
 * Runs the search over two connections. The first, opened straight from NKM_Init, only fetches the
 * crate list and is closed again; the second, made by ConnectCrate, goes to the crate of slot 0.
 * CrateSerials carries the list from one to the other, and CrateOpen follows each open and close,
 * so a search that stops early leaves the next one knowing what to close.
 */
#include <QComboBox>
#include <cstring>

#include "connection.h"
#include "connection_steps.h"
#include "operation_log.h"

namespace nkm7 {

namespace {

// A slot's text runs to its first zero byte, or over all 16 characters.
QString SerialText(const char (&Slot)[kSerialLength]) {
  return QString::fromLatin1(Slot, static_cast<qsizetype>(strnlen(Slot, kSerialLength)));
}

}  // namespace

void SearchCrates(ProgramVariables& Variables, const ConnectionControls& Controls) {
  CloseModule(Variables);
  if (CloseCrate(Variables, Controls.Memo1, QStringLiteral(" Закрытие НКМ"))) {
    return;
  }

  // Cleared first, so a slot the library leaves unfilled starts with a zero byte and gets no
  // selector entry below.
  std::memset(Variables.CrateSerials, 0, sizeof Variables.CrateSerials);
  NKM_Init(&Variables.CrateChannel);

  Variables.LastError = NKM_Open(&Variables.CrateChannel);
  if (LogResult(Variables.LastError, Controls.Memo1, QStringLiteral(" Открытие НКМ"))) {
    return;
  }
  Variables.CrateOpen = kFlagTrue;

  Variables.LastError = NKM_GetCrates(&Variables.CrateChannel, Variables.CrateSerials);
  if (LogResult(Variables.LastError, Controls.Memo1,
                QStringLiteral(" Получение списка крейтов НКМ"))) {
    return;
  }

  // ConnectCrate sets up the same CrateChannel again with NKM_Init, so this connection has to be
  // closed before it.
  Variables.LastError = NKM_Close(&Variables.CrateChannel);
  if (LogResult(Variables.LastError, Controls.Memo1, QStringLiteral(" Закрытие НКМ"))) {
    return;
  }
  Variables.CrateOpen = kFlagFalse;

  // Entry k stands for slot k: the library lists the crates without gaps.
  Variables.CrateIndex = 0;
  Controls.ComboBox1->clear();
  for (const auto& Slot : Variables.CrateSerials) {
    if (Slot[0] != '\0') {
      Controls.ComboBox1->addItem(SerialText(Slot));
    }
  }
  Controls.ComboBox1->setCurrentIndex(Variables.CrateIndex);

  ConnectCrate(Variables, Controls,
               {QStringLiteral(" Открытие НКМ"), QStringLiteral(" Получение списка модулей"),
                QStringLiteral(" Открываем НКМ")},
               BusyModule::CountsAsOpen);
}

}  // namespace nkm7
