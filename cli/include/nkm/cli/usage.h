// How the three programs end on a command line they refuse: one line on
// standard error, as every other error of theirs, and the usage exit code,
// not CLI11's own (106, 109, ...), which no help documents.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace nkm::cli {

// "PROGRAM: what is wrong (PROGRAM SUBCOMMAND --help)", for
// CLI::App::failure_message.
std::string UsageLine(const CLI::App* app, const CLI::Error& error);

// What a parse error ends with: --help and --version print as CLI11 prints
// them and give 0, anything else prints its message and gives kExitUsage.
int UsageExit(CLI::App& app, const CLI::ParseError& error);

// Parses the command line with the failure message above; the exit code
// when the program ends here (help, version or a refused line), else none.
std::optional<int> Parse(CLI::App& app, int argc, char** argv);

}  // namespace nkm::cli
