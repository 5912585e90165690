// SIGINT, SIGTERM and SIGHUP ask a running command to stop at its next step
// rather than end the process, so that a stream's file is finished and the
// module and crate are closed. A second one ends the process.
#pragma once

#include <string>

#include "nkmcapture.h"

namespace nkm::tool {

void CatchStopSignals();
// The signal that asked for a stop, or 0.
int StopSignal();
// "SIGINT", "SIGTERM" or "SIGHUP".
const char* StopSignalName(int signal_number);
// A line the second signal writes to standard error before it ends nkm: what
// of the work is kept. Set before the work starts; the last one set counts.
void SetSecondSignalNote(const std::string& line);
// The capture session the first signal stops; null for none. Set it before
// the session starts and look at StopSignal() once it has: a signal that came
// before the start stopped nothing.
void SetStoppedSession(NKMC_Session* session);

}  // namespace nkm::tool
