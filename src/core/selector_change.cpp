#include <QComboBox>

#include "connection.h"
#include "connection_steps.h"

namespace nkm7 {

void ChangeCrate(ProgramVariables& Variables, const ConnectionControls& Controls) {
  // With no entry chosen (an empty list) there is no crate to go to.
  const int Entry = Controls.ComboBox1->currentIndex();
  if (Entry < 0 || Entry >= kSerialSlots) {
    return;
  }
  CloseModule(Variables);
  Variables.CrateIndex = static_cast<uint8_t>(Entry);
  // NKM_Init below would otherwise drop an open connection without its close.
  if (CloseCrate(Variables, Controls.Memo1, QStringLiteral(" Закрываем НКМ"))) {
    return;
  }
  ConnectCrate(Variables, Controls,
               {QStringLiteral(" Открываем НКМ"), QStringLiteral(" Получаем список модулей НКМ7"),
                QStringLiteral(" Открываем НКМ7")},
               BusyModule::IsFailure);
}

void ChangeModule(ProgramVariables& Variables, const ConnectionControls& Controls) {
  // Only a listed module has a slot behind it.
  const int Entry = Controls.ComboBox2->currentIndex();
  if (Entry < 0 || Entry >= Variables.ModuleCount) {
    return;
  }
  CloseModule(Variables);
  Variables.ModuleIndex = static_cast<uint8_t>(Entry);
  OpenModule(Variables, Controls, QStringLiteral(" Открываем НКМ7"), BusyModule::IsFailure);
}

}  // namespace nkm7
