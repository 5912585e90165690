// Which crate server a connection goes to. NKM_SERVER_ADDRESS may name it by
// a dotted IPv4 address, an IPv6 address (bare, or in brackets as in
// "[fd00::2]") or a host name. The records' ABI has 32 bits for the address
// (TCrateChannel's ServerAddress, NKM7_Open's ServerAddress): an IPv4
// address travels there as itself; for a name or an IPv6 address the record
// gets kNamedServer (0.0.0.0, which names no server), and the library keeps
// the text from its last Init, which the open resolves then.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nkm/client/deadline.h"

namespace nkm::client {

inline constexpr uint32_t kNamedServer = 0;

struct ServerTarget {
  uint32_t ipv4 = 0;  // host byte order; kNamedServer when `host` names the server
  std::string host;   // a name or an IPv6 address to resolve, brackets taken off
};

// The target NKM_SERVER_ADDRESS or an --address option names, or none for a
// text that names no host: empty, with a space or a control character,
// brackets around anything but an IPv6 address, or longer than a DNS name.
std::optional<ServerTarget> ParseServerTarget(std::string_view text);

// What an Init read from the environment, for the opens of records that
// carry kNamedServer. Empty: the default server.
void SetConfiguredHost(const std::string& host);
// The target for an address a program passed: itself, or for kNamedServer
// the host the last Init read.
ServerTarget TargetFor(uint32_t address);

}  // namespace nkm::client
