#include "command_line_parts.h"

#include <array>
#include <string_view>
#include <utility>

#include "nkm7api.h"

namespace nkm::tool {

namespace {

// The mark sources as the window's source lists name them, in their order.
constexpr std::array<std::pair<std::string_view, int32_t>, 3> kMarkSources{{
    {"internal", NKM7_MARK_INTERNAL},
    {"internal-output", NKM7_MARK_INTERNAL_OUTPUT},
    {"external", NKM7_MARK_EXTERNAL},
}};

}  // namespace

void AddModuleArguments(CLI::App& command, ModuleArguments& module) {
  command.add_option("crate", module.crate, "crate serial or index (nkm list)");
  command.add_option("slot", module.slot, "slot 1 to 16 of the NKM7")->check(CLI::Range(1, 16));
}

CLI::Option* AddMarkSourceOption(CLI::App& command, const std::string& name,
                                 std::optional<std::string>& source, const std::string& help) {
  return command.add_option(name, source, help)
      ->check(CLI::IsMember({"internal", "internal-output", "external"}));
}

std::optional<int32_t> MarkSourceCode(const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  // The option's check has taken only these names.
  for (const auto& [name, code] : kMarkSources) {
    if (name == *source) return code;
  }
  return std::nullopt;
}

}  // namespace nkm::tool
