#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "nkmcapture.h"
#include "standard_output.h"
#include "tool_error.h"

namespace nkm::tool {

namespace {

// The library's one line names the file twice and an entry: room for three
// of the longest paths.
constexpr std::size_t kMessageSize = 16384;

}  // namespace

int RunRepair(const RepairOptions& options) {
  std::vector<char> said(kMessageSize, '\0');
  // An output that names the file itself (a link) is the repair in place.
  const int32_t repaired =
      NKMC_RepairSr(options.file.c_str(), options.output.c_str(), said.data(), said.size());
  const std::string line = said.data();
  if (repaired < 0) throw ToolError(kExitUsage, line.empty() ? NKMC_ResultMessage(repaired) : line);
  WriteOut(line + "\n");
  return kExitOk;
}

}  // namespace nkm::tool
