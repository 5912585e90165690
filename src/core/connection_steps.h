// Steps the connection handlers share.
#pragma once

#include <QString>

#include "connection.h"

namespace nkm7 {

// A module held by another client is opened by the library all the same, so a
// close is owed either way. The search takes it as opened; switching crate or
// module takes it as a failure and closes it again at once.
enum class BusyModule { CountsAsOpen, IsFailure };

struct CrateConnectTexts {
  QString OpenCrate;
  QString ListModules;
  QString OpenModule;
};

// Closes the module if one is open; its result is not kept.
void CloseModule(ProgramVariables& Variables);

// Closes the crate connection if one is open, logged with Text; answers
// whether that close failed, which leaves CrateOpen set.
bool CloseCrate(ProgramVariables& Variables, QPlainTextEdit* Memo1, const QString& Text);

// Connects to the crate of serial slot CrateIndex, lists its NKM7 modules and
// opens the first listed.
void ConnectCrate(ProgramVariables& Variables, const ConnectionControls& Controls,
                  const CrateConnectTexts& Texts, BusyModule Busy);

// Opens the module of entry ModuleIndex on the crate of slot CrateIndex and
// shows the module panel, or hides it when the open fails.
void OpenModule(ProgramVariables& Variables, const ConnectionControls& Controls,
                const QString& Text, BusyModule Busy);

}  // namespace nkm7
