// The program's command line: --help and --version are answered on standard
// output without a window or a display; whatever else is on it is left to the
// application object, which takes the toolkit's own options (-platform ...).
#pragma once

#include <optional>

// The program's exit status when the command line asked for an answer
// instead of the window; nothing otherwise.
std::optional<int> AnswerCommandLine(int argc, char* argv[]);
