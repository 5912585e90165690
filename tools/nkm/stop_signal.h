// SIGINT and SIGTERM ask a running command to stop at its next step rather
// than end the process, so that a stream's file is finished and the module
// and crate are closed. A second one ends the process.
#pragma once

namespace nkm::tool {

void CatchStopSignals();
// The signal that asked for a stop, or 0.
int StopSignal();

}  // namespace nkm::tool
