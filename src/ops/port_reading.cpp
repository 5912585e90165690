/*
 * Reads the module's port word on request or on a timer tick, and spreads a requested word over
 * the eight selectors. LogResult returns true for a failed call, and both paths branch on that. A
 * cyclic read neither configures the module nor shows the word: its outcome goes to LastError and
 * the log.
 */
#include "port_reading.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTimer>

#include "operation_log.h"

namespace nkm7 {

// k must lie in 0 to 7, since shifting a 32-bit word by 32 or more is undefined. For 0x12345678, k
// = 1 gives 7 and k = 7 gives 1.
int PortNibble(uint32_t PortWord, int k) {
  return static_cast<int>((PortWord >> (4 * k)) & 0xF);
}

void ReadPortOnce(ProgramVariables& Variables, const PortControls& Controls) {
  Variables.LastError = NKM7_Config(&Variables.Module);
  if (LogResult(Variables.LastError, Controls.Memo1, QStringLiteral(" Конфигурируем НКМ7"))) {
    return;
  }
  uint32_t PortWord = 0;
  Variables.LastError = NKM7_ReadPort(&Variables.Module, &PortWord);
  if (LogResult(Variables.LastError, Controls.Memo1, QStringLiteral(" Чтение порта"))) {
    return;
  }
  for (int k = kPortNibbles - 1; k >= 0; --k) {
    Controls.NibbleSelectors[k]->setCurrentIndex(PortNibble(PortWord, k));
  }
}

void SwitchCyclicReading(const PortControls& Controls) {
  // Restarting a running timer would shift its next tick; enabling it again
  // must change nothing.
  if (!Controls.CheckBox5->isChecked()) {
    Controls.Timer5->stop();
  } else if (!Controls.Timer5->isActive()) {
    Controls.Timer5->start();
  }
}

void ReadPortCyclic(ProgramVariables& Variables, const PortControls& Controls) {
  uint32_t PortWord = 0;
  Variables.LastError = NKM7_ReadPort(&Variables.Module, &PortWord);
  if (!LogResult(Variables.LastError, Controls.Memo1, QStringLiteral(" Чтение порта"))) {
    return;
  }
  AppendLogLines(Controls.Memo1,
                 QStringLiteral("Ошибка!!!  Генерация одиночных чтений остановлена!!!"));
  Controls.Timer5->stop();
  // Stopping the timer ends the reads; clearing the box as well lets the operator's next click
  // check it again and count as a change.
  Controls.CheckBox5->setChecked(false);
}

}  // namespace nkm7
