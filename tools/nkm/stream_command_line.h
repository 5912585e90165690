// The command line of `nkm stream`: its options, its help, and the checks of
// their combinations that CLI11 cannot express, all into StreamOptions.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "commands.h"

namespace nkm::tool {

struct StreamCommandLine {
  StreamOptions options;
  std::string on_error = "stop";
  std::optional<std::string> start_source;
  std::optional<std::string> second_source;
  std::optional<std::string> slots;  // "3", "3,4,8" or "all"
  CLI::App* command = nullptr;
};

// Adds `stream` to the app, parsing into `line`.
void AddStreamCommand(CLI::App& app, StreamCommandLine& line);

// After the parse: throws a CLI::ParseError for a combination that cannot
// work, and fills in what the options' texts name.
void FinishStreamCommandLine(StreamCommandLine& line);

}  // namespace nkm::tool
