// nkm, nkm-crate-ctl and nkm-crate-server end a command line they refuse
// the same way: the documented usage code, one line on stderr naming the
// program and where its help is; and each shows the one table of exit codes
// in its --help, from which its man page is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nkm/cli/exit_codes.h"
#include "server_process.h"

namespace nkm::test {
namespace {

struct UsageCase {
  const char* program;
  std::vector<std::string> arguments;
  const char* message;  // part of the line on stderr
};

TEST(ExitCodes, EveryProgramEndsAUsageErrorWithTheSameDocumentedCode) {
  // None of these reaches a server: each ends before it would connect.
  const std::vector<UsageCase> cases = {
      {"nkm", {}, "A subcommand is required"},
      {"nkm", {"--bogus"}, "unknown option \"--bogus\""},
      {"nkm",
       {"explode"},
       "unknown command \"explode\": list, port, marks, stream, repair or measure"},
      {"nkm", {"list", "extra"}, "extra"},
      {"nkm", {"--port", "99999", "list"}, "--port"},
      {"nkm", {"port", "--every"}, "--every"},
      {"nkm", {"--address", "[::1]:7966", "list"}, "--address: [::1]:7966 is not"},
      {"nkm-crate-ctl", {}, "A subcommand is required"},
      {"nkm-crate-ctl", {"--bogus", "status"}, "--bogus"},
      {"nkm-crate-ctl", {"--bogus"}, "unknown option \"--bogus\""},
      {"nkm-crate-ctl", {"explode"}, "unknown command \"explode\": status, fail, "},
      {"nkm-crate-ctl", {"status", "extra"}, "extra"},
      {"nkm-crate-ctl", {"fail"}, "operation is required"},
      {"nkm-crate-ctl", {"fail", "read_port", "x"}, "code"},
      {"nkm-crate-ctl", {"--port", "99999", "status"}, "--port"},
      {"nkm-crate-server", {"--bogus"}, "--bogus"},
      {"nkm-crate-server", {"extra"}, "extra"},
      {"nkm-crate-server", {"--port", "x"}, "--port"},
      {"nkm-crate-server", {"--config"}, "--config"},
      {"nkm-crate-server", {"--threads", "0"}, "--threads"},
      {"nkm-crate-server", {"--port-file", ""}, "--port-file"},
  };
  for (const UsageCase& c : cases) {
    std::vector<std::string> argv = {ProgramPath(c.program)};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::string what = c.program;
    for (const std::string& a : c.arguments) what += " " + a;
    std::string output;
    EXPECT_EQ(RunProgram(argv, output), cli::kExitUsage) << what << ": " << output;
    EXPECT_TRUE(output.starts_with(std::string(c.program) + ": ")) << what << ": " << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << what << ": " << output;
    EXPECT_NE(output.find(" --help)\n"), std::string::npos) << what << ": " << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << what << ": " << output;
  }
}

TEST(ExitCodes, EveryProgramsHelpShowsTheOneTable) {
  const std::string table = cli::ExitCodesHelp();
  for (const char* program : {"nkm", "nkm-crate-ctl", "nkm-crate-server"}) {
    std::string help;
    EXPECT_EQ(RunProgram({ProgramPath(program), "--help"}, help), cli::kExitOk) << program;
    EXPECT_NE(help.find(table), std::string::npos) << program << " --help:\n" << help;
  }
  // Each row is a list item as help2man reads one: the code after two
  // spaces, its meaning two spaces or more after it.
  for (const cli::ExitCode& row : cli::kExitCodes) {
    EXPECT_NE(table.find("\n  " + std::string(row.code) + "  "), std::string::npos) << row.code;
  }
}

}  // namespace
}  // namespace nkm::test
