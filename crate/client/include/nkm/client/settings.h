// What the environment says about the crate server and the request time-out.
// Read once, when a record is initialised: no request calls getenv, so a host
// program's setenv on another thread cannot race one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace nkm::client {

inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{3000};
inline constexpr std::chrono::milliseconds kMaxRequestTimeout{600000};

struct Settings {
  uint32_t server_address;  // IPv4, host byte order, or kNamedServer
  std::string server_host;  // for kNamedServer: the name or IPv6 address
  uint16_t server_port;
  std::chrono::milliseconds request_timeout;
  // False when a variable is set to a value that does not parse or is out of
  // range: the open must fail rather than reach another server or wait
  // another time. That variable's field keeps its default.
  bool valid;
};

// 127.0.0.1 on the project's port and 3 s a request, unless NKM_SERVER_ADDRESS
// (IPv4, IPv6 or a host name: server_target.h), NKM_SERVER_PORT (1 to 65535) or NKM_TIMEOUT_MS (1
// to 600000) say otherwise. A variable that is set but empty is a bad value too.
Settings ReadSettings();

// The server part of the settings, each variable judged on its own, for a
// tool that names the bad one and lets an option stand in for it.
struct ServerLocation {
  uint32_t address;  // IPv4, host byte order, or kNamedServer
  std::string host;  // for kNamedServer
  uint16_t port;
  bool address_valid;
  bool port_valid;
};
ServerLocation ReadServerLocation();

// What an initialised record keeps for its open: the request time-out in ms,
// or 0 (never a time-out) when a setting was bad.
inline uint32_t OpenWord(const Settings& settings) {
  return settings.valid ? static_cast<uint32_t>(settings.request_timeout.count()) : 0;
}

}  // namespace nkm::client
