// The file that tells scripts and tests which port the server listens on:
// with --port 0 the system picks it, and a file is read the same way from a
// shell, a test fixture or Python, with no start-up line to parse.
#pragma once

#include <cstdint>
#include <string>

namespace nkm::server {

// Writes the port in decimal and a newline to `path`, whole: the text goes
// to a file beside it that is then renamed onto it, so a reader that sees the
// file sees all of it. False, with `error` saying why, when any step fails.
bool WritePortFile(const std::string& path, uint16_t port, std::string& error);

}  // namespace nkm::server
