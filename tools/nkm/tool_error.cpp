/*
 * Turns a result code into one line of text, and a negative one into a ToolError with
 * kExitLibrary; zero and positive codes pass. Each code must go to the variant of the library it
 * came from, which supplies name and message.
 */
#include "tool_error.h"

#include "exit_codes.h"
#include "nkm7api.h"
#include "nkmapi.h"

namespace nkm::tool {

std::string CrateLibraryText(const std::string& step, int32_t result) {
  return step + ": " + NKM_ResultName(result) + " (" + std::to_string(result) +
         "): " + NKM_ResultMessage(result);
}

std::string ModuleLibraryText(const std::string& step, int32_t result) {
  return step + ": " + NKM7_ResultName(result) + " (" + std::to_string(result) +
         "): " + NKM7_ResultMessage(result);
}

void CheckCrateResult(const std::string& step, int32_t result) {
  if (result < 0) throw ToolError(kExitLibrary, CrateLibraryText(step, result));
}

void CheckModuleResult(const std::string& step, int32_t result) {
  if (result < 0) throw ToolError(kExitLibrary, ModuleLibraryText(step, result));
}

}  // namespace nkm::tool
