/*
 * Runs the acquisition loop: switching on converts the rate text, configures the module and starts
 * stream and timer; each tick then receives one packet into the shared buffers, adds it to the
 * running total, has it checked and logs the outcome. A short packet or a data-check error stops
 * the stream from inside the tick. The tick state outlives the single call, which is what keeps
 * ticks from nesting and error reports from repeating.
 */
#include "stream.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTimer>
#include <algorithm>

#include "operation_log.h"
#include "rate_text.h"
#include "stream_lines.h"
#include "wrapping_sum.h"

namespace nkm7 {

StreamTickState StreamTicks;

namespace {

// Can run twice in one tick, when a packet is short and also fails the data check. The stop call's
// result is not stored, so LastError keeps the code of the call before it.
void StopStream(ProgramVariables& Variables, const StreamControls& Controls) {
  Controls.Timer2->stop();
  NKM7_StopStreamRead(&Variables.Module);
}

// Marks a tick as running for one scope, so every return path of ReceivePacket clears the flag.
// The destructor clears it rather than restoring it: a second guard inside a running tick would
// let further ticks in, so the flag is tested before one is built.
class TickInProgress {
 public:
  explicit TickInProgress(bool& Flag) : Flag_(Flag) { Flag_ = true; }
  ~TickInProgress() { Flag_ = false; }
  TickInProgress(const TickInProgress&) = delete;
  TickInProgress& operator=(const TickInProgress&) = delete;

 private:
  bool& Flag_;
};

}  // namespace

void SwitchStream(ProgramVariables& Variables, const StreamControls& Controls,
                  StreamTickState& Ticks) {
  if (!Controls.CheckBox2->isChecked()) {
    StopStream(Variables, Controls);
    return;
  }
  Ticks.ConversionFailureReported = false;
  const QString RateText = Controls.Edit1->text();
  const std::optional<int32_t> Rate = TextToInteger(RateText);
  if (!Rate) {
    Controls.ReportError(NotAnIntegerMessage(RateText));
    return;
  }
  Variables.Module.StreamRate = static_cast<double>(*Rate);
  Variables.LastError = NKM7_Config(&Variables.Module);
  if (LogResult(Variables.LastError, Controls.Memo1, QStringLiteral(" Конфигурируем НКМ7"))) {
    return;
  }
  Variables.TotalWords = 0;
  NKM7_StartStreamRead(&Variables.Module);
  if (!Controls.Timer2->isActive()) {
    Controls.Timer2->start();
  }
  // Each tick reads this text back as its word count, so the ticks depend on an integral rate:
  // 100000 is written as "100000" and converts again.
  Controls.Edit1->setText(GeneralFloatText(Variables.Module.StreamRate));
}

void ReceivePacket(ProgramVariables& Variables, const StreamControls& Controls,
                   StreamTickState& Ticks) {
  if (Ticks.TickRunning) {
    return;
  }
  const TickInProgress Guard(Ticks.TickRunning);

  // Within the first kClearedWords words, whatever the receive leaves unwritten shows as zero in
  // the dumps, not as a word of an earlier packet.
  std::fill_n(Variables.DataWords, kClearedWords, 0u);
  std::fill_n(Variables.MarkWords, kClearedWords, 0u);

  const QString CountText = Controls.Edit1->text();
  const std::optional<int32_t> Count = TextToInteger(CountText);
  if (!Count) {
    if (!Ticks.ConversionFailureReported) {
      Ticks.ConversionFailureReported = true;
      Controls.ReportError(NotAnIntegerMessage(CountText));
    }
    return;
  }
  Ticks.ConversionFailureReported = false;

  // The buffers hold kBufferWords words; a larger count is asked for as that
  // many, and a packet of that many is not short.
  const int32_t Requested = std::min(*Count, kBufferWords);
  int32_t Received = NKM7_Recv(&Variables.Module, Variables.DataWords, Variables.MarkWords,
                               Requested, kRecvTimeout);
  Variables.TotalWords = WrappingSum(Variables.TotalWords, Received);
  // Built before the data check, which replaces LastError and gets Received by address; the packet
  // line must carry the count as received. ShortPacket is settled early for the same reason.
  const LoggedResult Packet{Variables.LastError, PacketLine(Received, Variables.TotalWords)};

  const bool ShortPacket = Requested > Received;
  if (ShortPacket) {
    LogResult(Packet.Code, Controls.Memo1, Packet.Text);
    AppendLogLines(Controls.Memo1, ShortPacketDump(Variables.DataWords, Variables.MarkWords,
                                                   Received, Variables.TotalWords));
    StopStream(Variables, Controls);
  }

  Variables.LastError =
      NKM7_ProcessData(&Variables.Module, Variables.DataWords, Variables.MarkWords, &Received);
  const LoggedResult DataCheck{Variables.LastError, DataCheckLine(Received)};
  // With no dump between them the packet line and the data-check line go into
  // the log in one append, which costs about half of two: the log is most of
  // a tick's own time.
  if (ShortPacket) {
    LogResult(DataCheck.Code, Controls.Memo1, DataCheck.Text);
  } else {
    LogResults(Controls.Memo1, {Packet, DataCheck});
  }
  // Only this code brings the dump and the stop; another failure of the check is logged and does
  // not itself end the stream.
  if (Variables.LastError == NKM7_ERR_DATA_CHECK) {
    AppendLogLines(Controls.Memo1, DataCheckDump(Variables.DataWords, Variables.MarkWords,
                                                 Variables.LastError, Received));
    StopStream(Variables, Controls);
  }
}

}  // namespace nkm7
