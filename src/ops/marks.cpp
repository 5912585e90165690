#include "marks.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <atomic>

#include "operation_log.h"

namespace nkm7 {

namespace {

// The selectors' item indexes are the mode codes, stored as they are: an
// unchosen selector's -1 goes to the module too.
bool ConfigureMarkSources(ProgramVariables& Variables, const MarkControls& Controls) {
  Variables.Module.StartMarkMode = Controls.ComboBox3->currentIndex();
  Variables.Module.SecondMarkMode = Controls.ComboBox4->currentIndex();
  Variables.LastError = NKM7_Config(&Variables.Module);
  return !LogResult(Variables.LastError, Controls.Memo1, QStringLiteral(" Конфигурируем НКМ7"));
}

}  // namespace

void MakeStartMark(ProgramVariables& Variables, const MarkControls& Controls) {
  if (!ConfigureMarkSources(Variables, Controls)) {
    return;
  }
  Variables.LastError = NKM7_MakeStartMark(&Variables.Module);
  LogResult(Variables.LastError, Controls.Memo1, QStringLiteral(" Генерация метки СТАРТ"));
}

void SwitchSecondMarks(ProgramVariables& Variables, const MarkControls& Controls) {
  if (!Controls.CheckBox1->isChecked()) {
    Variables.LastError = NKM7_StopSecondMark(&Variables.Module);
    LogResult(Variables.LastError, Controls.Memo1, QStringLiteral(" Остановка Секундных меток"));
    return;
  }
  if (!ConfigureMarkSources(Variables, Controls)) {
    return;
  }
  Variables.LastError = NKM7_StartSecondMark(&Variables.Module);
  LogResult(Variables.LastError, Controls.Memo1, QStringLiteral(" Запуск меток \"СЕКУНДА\""));
}

void ShowMarkCounters(ProgramVariables& Variables, const MarkControls& Controls) {
  if (Variables.ModuleOpen == kFlagFalse) {
    return;
  }
  // The library's reader thread stores the word whole; one load keeps both
  // counters from the same moment.
  const uint32_t TimeMarks =
      std::atomic_ref<uint32_t>(Variables.Module.TimeMarks).load(std::memory_order_acquire);
  Controls.Edit2->setText(QString::number(TimeMarks >> 16));
  Controls.Edit3->setText(QString::number(TimeMarks & 0xFFFF));
}

}  // namespace nkm7
