// SIGINT and SIGTERM ask a running command to stop at its next step rather
// than end the process, so that a stream's file is finished and the module
// and crate are closed. A second one ends the process.
#pragma once

#include <string>

namespace nkm::tool {

void CatchStopSignals();
// The signal that asked for a stop, or 0.
int StopSignal();
// A line the second signal writes to standard error before it ends nkm: what
// of the work is kept. Set before the work starts; the last one set counts.
void SetSecondSignalNote(const std::string& line);

}  // namespace nkm::tool
