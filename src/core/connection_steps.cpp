/*
 * Opens and closes the crate connection and the module for the connection handlers. ConnectCrate
 * runs the whole chain: open the crate, read its slots, fill the module selector, open a module; a
 * failed step ends the chain and leaves the earlier ones in place. CrateOpen and ModuleOpen record
 * which closes are still owed, so callers close the old module and crate before they connect
 * again.
 */
#include "connection_steps.h"

#include <QComboBox>
#include <QWidget>
#include <cstring>

#include "operation_log.h"

namespace nkm7 {

void CloseModule(ProgramVariables& Variables) {
  if (Variables.ModuleOpen != kFlagFalse) {
    NKM7_Close(&Variables.Module);
    // Cleared whatever the close answers: the record has to go through NKM7_Init before it can be
    // used again.
    Variables.ModuleOpen = kFlagFalse;
  }
}

bool CloseCrate(ProgramVariables& Variables, QPlainTextEdit* Memo1, const QString& Text) {
  if (Variables.CrateOpen == kFlagFalse) {
    return false;
  }
  Variables.LastError = NKM_Close(&Variables.CrateChannel);
  if (LogResult(Variables.LastError, Memo1, Text)) {
    return true;
  }
  Variables.CrateOpen = kFlagFalse;
  return false;
}

namespace {

void ListModules(ProgramVariables& Variables, QComboBox* ComboBox2,
                 const uint16_t (&Codes)[kCrateSlots]) {
  // ModuleSlots keeps the zero-based slot behind each selector entry: NKM7 modules at indexes 2
  // and 5 give entries 0 and 1, ModuleSlots starting 2, 5 and a ModuleCount of 2.
  Variables.ModuleCount = 0;
  ComboBox2->clear();
  for (int Slot = 0; Slot < kCrateSlots; ++Slot) {
    if (Codes[Slot] == kNkm7ModuleCode) {
      ComboBox2->addItem(QString::number(Slot));
      Variables.ModuleSlots[Variables.ModuleCount] = static_cast<uint8_t>(Slot);
      ++Variables.ModuleCount;
    }
  }
  Variables.ModuleIndex = 0;
  ComboBox2->setCurrentIndex(Variables.ModuleIndex);
}

}  // namespace

void ConnectCrate(ProgramVariables& Variables, const ConnectionControls& Controls,
                  const CrateConnectTexts& Texts, BusyModule Busy) {
  NKM_Init(&Variables.CrateChannel);
  // Set between NKM_Init and NKM_Open, so the open sees this crate's serial. All 16 bytes are
  // copied, as a serial of full length has no zero byte at its end.
  std::memcpy(Variables.CrateChannel.CrateSerial, Variables.CrateSerials[Variables.CrateIndex],
              kSerialLength);

  Variables.LastError = NKM_Open(&Variables.CrateChannel);
  if (LogResult(Variables.LastError, Controls.Memo1, Texts.OpenCrate)) {
    return;
  }
  // Set before the listing, so that after a failed listing a later CloseCrate still closes this
  // connection.
  Variables.CrateOpen = kFlagTrue;

  uint16_t Codes[kCrateSlots] = {};
  Variables.LastError = NKM_GetCrateModules(&Variables.CrateChannel, Codes);
  if (LogResult(Variables.LastError, Controls.Memo1, Texts.ListModules)) {
    return;
  }

  ListModules(Variables, Controls.ComboBox2, Codes);
  OpenModule(Variables, Controls, Texts.OpenModule, Busy);
}

void OpenModule(ProgramVariables& Variables, const ConnectionControls& Controls,
                const QString& Text, BusyModule Busy) {
  NKM7_Init(&Variables.Module);
  // The library counts slots from 1, the table from 0: a stored 4 opens slot 5.
  const int32_t Slot = Variables.ModuleSlots[Variables.ModuleIndex] + 1;
  Variables.LastError = NKM7_Open(&Variables.Module, Variables.CrateChannel.ServerAddress,
                                  Variables.CrateChannel.ServerPort,
                                  Variables.CrateSerials[Variables.CrateIndex], Slot);
  if (!LogResult(Variables.LastError, Controls.Memo1, Text)) {
    Controls.GroupBox2->show();
    Variables.ModuleOpen = kFlagTrue;
    return;
  }
  Controls.GroupBox2->hide();
  // Busy is a negative code too, so it has been logged as an error and the panel hidden by now.
  // Any other failure opened nothing and owes no close.
  if (Variables.LastError != NKM7_ERR_MODULE_BUSY) {
    return;
  }
  if (Busy == BusyModule::CountsAsOpen) {
    Controls.GroupBox2->show();
    Variables.ModuleOpen = kFlagTrue;
  } else {
    // The library opened the module all the same; with ModuleOpen false no
    // later handler would close it, and the server would keep it held.
    NKM7_Close(&Variables.Module);
  }
}

}  // namespace nkm7
