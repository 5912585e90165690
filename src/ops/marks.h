// Marks and mark counters: a start mark, second marks on and off, and the two
// counters of the record's time-mark word.
#pragma once

#include "program_variables.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace nkm7 {

struct MarkControls {
  QComboBox* ComboBox3;   // start-mark source
  QComboBox* ComboBox4;   // second-mark source
  QCheckBox* CheckBox1;   // second marks on or off
  QLineEdit* Edit2;       // upper counter of TimeMarks
  QLineEdit* Edit3;       // lower counter of TimeMarks
  QPlainTextEdit* Memo1;  // operation log
};

// МЕТКА СТАРТ: configures the module with the chosen mark sources and has it
// generate one start mark.
void MakeStartMark(ProgramVariables& Variables, const MarkControls& Controls);

// CheckBox1 changed: once checked, configures the module with the chosen mark
// sources and starts second marks; once unchecked, stops them.
void SwitchSecondMarks(ProgramVariables& Variables, const MarkControls& Controls);

// Shows both halves of one read of TimeMarks while a module is open.
void ShowMarkCounters(ProgramVariables& Variables, const MarkControls& Controls);

}  // namespace nkm7
