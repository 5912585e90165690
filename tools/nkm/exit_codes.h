// The exit codes nkm ends with: the table nkm, nkm-crate-ctl and
// nkm-crate-server share (nkm/cli/exit_codes.h), named for what they mean to
// nkm; `nkm --help` lists them.
#pragma once

#include "nkm/cli/exit_codes.h"

namespace nkm::tool {

using cli::kExitOk;
using cli::kExitSignalBase;
// A command line that does not parse, an unknown crate, an empty slot, a rate
// the module refuses, a file that cannot be written, an unknown format.
using cli::kExitUsage;
// A data-check failure or a short packet in a stream.
constexpr int kExitDataFault = cli::kExitFailed;
// No server, a library error, or a write error during a stream.
constexpr int kExitLibrary = cli::kExitNoServer;
// A triggered stream that went --trigger-timeout seconds without a trigger word.
constexpr int kExitNoTrigger = cli::kExitNoTrigger;
// The reader of standard output or of the capture pipe went away.
constexpr int kExitOutputClosed = cli::kExitOutputClosed;

}  // namespace nkm::tool
