// JSON text is UTF-8, and a file name is any bytes: a name that is not UTF-8
// would make the JSON library throw at the summary's end, losing it. Such a
// byte is shown as \xHH, four characters, as Python's backslashreplace does;
// every valid character, other scripts included, stays as it is.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nkm::session {

std::string EscapeNonUtf8(std::string_view text);
// Every string in `json`, keys too, made UTF-8 so.
void EscapeNonUtf8(nlohmann::json& json);

}  // namespace nkm::session
