// Streamed acquisition: the switch that configures and starts the stream, and
// the tick that receives a packet, counts it, hands it to the data check and
// dumps the words when the packet is short or the check fails.
#pragma once

#include <QString>
#include <functional>

#include "program_variables.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QTimer;

namespace nkm7 {

// The receive's time-out, handed to NKM7_Recv on every tick.
inline constexpr int32_t kRecvTimeout = 20000;

struct StreamControls {
  QLineEdit* Edit1;       // rate, and the count requested on each tick
  QCheckBox* CheckBox2;   // stream on or off
  QTimer* Timer2;         // stream ticks
  QPlainTextEdit* Memo1;  // operation log
  // Shows a text that is no integer to the operator; a modal box, so it runs
  // a nested event loop in which Timer2 keeps ticking.
  std::function<void(const QString& Message)> ReportError;
};

// What the stream keeps between ticks besides the program variables.
struct StreamTickState {
  // A tick is under way: a tick that comes due inside it, from the nested
  // event loop of its error report, does nothing.
  bool TickRunning = false;
  // The rate text has failed to convert and the operator has been told; later
  // failures of the same episode are not reported again. Cleared by a
  // conversion that succeeds and by a start of the stream.
  bool ConversionFailureReported = false;
};

extern StreamTickState StreamTicks;

// CheckBox2 changed: once ticked, configures the module with the rate of
// Edit1, starts the stream and Timer2 and shows the rate the module runs at;
// once unticked, stops both.
void SwitchStream(ProgramVariables& Variables, const StreamControls& Controls,
                  StreamTickState& Ticks);

// One tick of Timer2.
void ReceivePacket(ProgramVariables& Variables, const StreamControls& Controls,
                   StreamTickState& Ticks);

}  // namespace nkm7
