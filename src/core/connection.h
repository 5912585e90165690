// Finding crates and modules, opening the chosen module, switching crate or
// module, and closing what is open when the window closes. Every stored library
// result goes to LastError and the log; a handler stops at its first failed
// step and undoes nothing.
#pragma once

#include "program_variables.h"

class QComboBox;
class QPlainTextEdit;
class QWidget;

namespace nkm7 {

// The controls the connection handlers read and change.
struct ConnectionControls {
  QComboBox* ComboBox1;   // crate selector
  QComboBox* ComboBox2;   // module selector
  QWidget* GroupBox2;     // module panel, shown while a module is open
  QPlainTextEdit* Memo1;  // operation log
};

// ПОИСК: lists the server's crates, connects to the crate of serial slot 0,
// lists its NKM7 modules and opens the first.
void SearchCrates(ProgramVariables& Variables, const ConnectionControls& Controls);

// The operator chose a crate: connects to it, lists its NKM7 modules and opens
// the first.
void ChangeCrate(ProgramVariables& Variables, const ConnectionControls& Controls);

// The operator chose a module of the listed crate: opens it.
void ChangeModule(ProgramVariables& Variables, const ConnectionControls& Controls);

// The window closes: closes the module, then the crate connection, if open.
void CloseConnections(ProgramVariables& Variables, QPlainTextEdit* Memo1);

}  // namespace nkm7
