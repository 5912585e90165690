// The exit codes of nkm, nkm-crate-ctl and nkm-crate-server: one table, so a
// script tells the same kinds of ending apart whichever it runs, and each
// program's --help (and the man page made from it) shows the same text.
#pragma once

#include <array>
#include <string>

namespace nkm::cli {

constexpr int kExitOk = 0;
// The command ran and what it did or asked for failed.
constexpr int kExitFailed = 1;
// A command line that does not parse, or an argument, variable or file the
// program refuses.
constexpr int kExitUsage = 2;
// No server to reach, or a device library's error.
constexpr int kExitNoServer = 3;
// A wait for an event that did not come in time.
constexpr int kExitNoTrigger = 4;
// Stopped by a signal before its end: 128 and the signal's number, as a shell
// reports it (130 for SIGINT, 143 for SIGTERM).
constexpr int kExitSignalBase = 128;
// The reader of the program's output went away (nkm port --every 100 | head
// -1): the status of a program that SIGPIPE ends, so that a shell's pipefail
// and a script tell it from a run that reached its end, while the program
// still ends in order (nkm stops its stream and closes the module first).
constexpr int kExitOutputClosed = kExitSignalBase + 13;

struct ExitCode {
  const char* code;  // as the help shows it
  const char* meaning;
};

// Whoever adds a code above adds its row here, with what each program means
// by it.
inline constexpr std::array<ExitCode, 7> kExitCodes = {{
    {"0",
     "done (nkm-crate-server: ended by SIGINT or SIGTERM; nkm: a --continuous\n"
     "capture, or --seconds 0, ended by SIGINT or SIGTERM, its only end)"},
    {"1",
     "what was asked failed: nkm: a data-check failure or a short packet in a\n"
     "stream; nkm-crate-ctl: the server refused the request; nkm-crate-server:\n"
     "it cannot listen or write its --port-file"},
    {"2",
     "a usage error: a command line that does not parse, or an argument,\n"
     "variable or file the program refuses: nkm: an unknown crate, an empty\n"
     "slot, a rate the module refuses, a file that cannot be written, an\n"
     "unknown format; nkm-crate-ctl: an NKM_SERVER_ADDRESS or NKM_SERVER_PORT\n"
     "it cannot use, a request too large to send; nkm-crate-server: a bad\n"
     "layout file, --listen or --allow"},
    {"3",
     "no server: the crate server cannot be reached, or a device library's\n"
     "error (nkm prints its name and message); nkm: also an output that\n"
     "cannot be written, flushed or closed (standard output on a full disk),\n"
     "a numbered file of --split-words or --split-seconds that cannot be\n"
     "made, or one past --keep that cannot be removed"},
    {"4",
     "nkm: no trigger word within --trigger-timeout (the events before it are\n"
     "written)"},
    {"128+N",
     "stopped by signal N before its end (nkm: 130, 143 for SIGINT, SIGTERM;\n"
     "a stream's file is finished and readable, a fault seen before the\n"
     "signal gives 1; a second signal while the first stop runs ends nkm at\n"
     "once, as the signal does, saying what is kept: an sr file keeps every\n"
     "entry of samples written and opens, and no temporary file is left)"},
    {"141",
     "nkm: the reader of standard output or of the capture pipe went away\n"
     "(nkm ... | head): nothing printed, the stream stopped and the module\n"
     "closed; the status of a program ended by SIGPIPE, so that a shell's\n"
     "pipefail tells it from a run that reached its end"},
}};

// The table as each program's help shows it, under "Exit codes:" and
// ending in a newline.
std::string ExitCodesHelp();

}  // namespace nkm::cli
