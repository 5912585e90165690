#include "nkm/cli/exit_codes.h"

#include <cstring>

namespace nkm::cli {

std::string ExitCodesHelp() {
  // The code's column as help2man reads a list: two spaces before the code,
  // two at least after it, the meaning's later lines under its first.
  constexpr std::size_t kColumn = 9;
  std::string text = "Exit codes:\n";
  for (const ExitCode& row : kExitCodes) {
    std::string line = "  " + std::string(row.code);
    line.resize(kColumn, ' ');
    for (const char* meaning = row.meaning; *meaning != '\0';) {
      const char* end = std::strchr(meaning, '\n');
      const std::size_t length =
          end != nullptr ? static_cast<std::size_t>(end - meaning) : std::strlen(meaning);
      text += line + std::string(meaning, length) + "\n";
      line = std::string(kColumn, ' ');
      meaning += length + (end != nullptr ? 1 : 0);
    }
  }
  return text;
}

}  // namespace nkm::cli
