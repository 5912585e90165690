// The pieces of nkm's command line that several commands share: the module's
// CRATE and SLOT, and the mark-source options with their codes.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "commands.h"

namespace nkm::tool {

void AddModuleArguments(CLI::App& command, ModuleArguments& module);

// An option taking internal, internal-output or external.
CLI::Option* AddMarkSourceOption(CLI::App& command, const std::string& name,
                                 std::optional<std::string>& source, const std::string& help);

// The module library's code of a source that option took, none without one.
std::optional<int32_t> MarkSourceCode(const std::optional<std::string>& source);

}  // namespace nkm::tool
