// Control requests to a running server: fault injection for the tests.
#pragma once

#include <cstdint>
#include <string>

namespace nkm::libs_test {

// Sends one control request (a JSON object) to the server on the port.
// Returns its status (0 when accepted) or a connection error code.
int32_t SendControl(uint16_t port, const std::string& json);

}  // namespace nkm::libs_test
