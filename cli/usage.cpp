#include "nkm/cli/usage.h"

#include <iostream>
#include <vector>

#include "nkm/cli/exit_codes.h"

namespace nkm::cli {

namespace {

// `PROGRAM: unknown command "WORD": a, b or c (PROGRAM --help)`, or an
// unknown option for a word that starts with a dash.
std::string UnknownWordLine(CLI::App& app, const std::string& word) {
  const std::string name = app.get_name();
  if (word.starts_with('-')) {
    return name + ": unknown option \"" + word + "\" (" + name + " --help)\n";
  }
  const std::vector<CLI::App*> commands = app.get_subcommands([](CLI::App*) { return true; });
  std::string listed;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) listed += i + 1 == commands.size() ? " or " : ", ";
    listed += commands[i]->get_name();
  }
  return name + ": unknown command \"" + word + "\": " + listed + " (" + name + " --help)\n";
}

}  // namespace

std::string UsageLine(const CLI::App* app, const CLI::Error& error) {
  std::string help = app->get_name();
  for (const CLI::App* command : app->get_subcommands()) help += " " + command->get_name();
  return app->get_name() + ": " + error.what() + " (" + help + " --help)\n";
}

int UsageExit(CLI::App& app, const CLI::ParseError& error) {
  if (error.get_exit_code() == 0) return app.exit(error);
  // CLI11 takes a word that is no command for a missing command.
  if (app.get_require_subcommand_min() > 0 && app.get_subcommands().empty() &&
      !app.remaining().empty()) {
    std::cerr << UnknownWordLine(app, app.remaining().front());
    return kExitUsage;
  }
  app.exit(error);
  return kExitUsage;
}

std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
  app.failure_message(UsageLine);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return UsageExit(app, error);
  }
  return std::nullopt;
}

}  // namespace nkm::cli
