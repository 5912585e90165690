// The crate server a freshly initialised channel record points at.
#pragma once

#include <cstdint>

namespace nkm::client {

struct ServerEndpoint {
  uint32_t address;  // IPv4, host byte order
  uint16_t port;
};

// 127.0.0.1 on the project's port, unless NKM_SERVER_ADDRESS (dotted IPv4) or
// NKM_SERVER_PORT (1 to 65535) say otherwise; a value that does not parse is
// ignored.
ServerEndpoint DefaultServerEndpoint();

}  // namespace nkm::client
