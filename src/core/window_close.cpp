/*
 * Closes the module before the crate; a failed crate close is only logged.
 */
#include "connection.h"
#include "connection_steps.h"

namespace nkm7 {

void CloseConnections(ProgramVariables& Variables, QPlainTextEdit* Memo1) {
  CloseModule(Variables);
  CloseCrate(Variables, Memo1, QStringLiteral(" Закрываем НКМ"));
}

}  // namespace nkm7
