// The exit codes of nkm, one for each kind of ending a script wants to tell
// apart; `nkm --help` lists them.
#pragma once

namespace nkm::tool {

constexpr int kExitOk = 0;
// A data-check failure or a short packet in a stream.
constexpr int kExitDataFault = 1;
// A command line that does not parse, an unknown crate, an empty slot, a rate
// the module refuses, a file that cannot be written, an unknown format.
constexpr int kExitUsage = 2;
// No server, a library error, or a write error during a stream.
constexpr int kExitLibrary = 3;
// Stopped by a signal before its end: 128 and the signal's number, as a shell
// reports it (130 for SIGINT, 143 for SIGTERM).
constexpr int kExitSignalBase = 128;
// The reader of standard output or of the capture pipe went away (nkm port
// --every 100 | head -1): the status a program that SIGPIPE ends gives, so a
// shell's pipefail and a script tell it apart from a run that reached its
// end, while nkm still stops the stream and closes the module first.
constexpr int kExitOutputClosed = kExitSignalBase + 13;

}  // namespace nkm::tool
