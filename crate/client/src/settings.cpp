#include "nkm/client/settings.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "nkm/client/server_target.h"
#include "nkm/wire/crate_facts.h"

namespace nkm::client {

namespace {

// The whole text as a decimal number in [low, high].
bool ParseNumber(const char* text, long low, long high, long& value) {
  const char* end = text + std::strlen(text);
  // from_chars skips no blanks and takes no plus sign, and an empty text is an error. The value is
  // written before the range test: "70000" as a port leaves 70000 in it and returns false, so use
  // it only on true.
  const auto [last, error] = std::from_chars(text, end, value);
  return error == std::errc() && last == end && value >= low && value <= high;
}

}  // namespace

ServerLocation ReadServerLocation() {
  ServerLocation server{wire::kDefaultServerAddress, {}, wire::kDefaultServerPort, true, true};
  if (const char* text = std::getenv("NKM_SERVER_ADDRESS")) {
    if (const std::optional<ServerTarget> target = ParseServerTarget(text)) {
      server.address = target->ipv4;
      server.host = target->host;
    } else {
      server.address_valid = false;
    }
  }
  long value = 0;
  if (const char* text = std::getenv("NKM_SERVER_PORT")) {
    if (ParseNumber(text, 1, 65535, value)) {
      server.port = static_cast<uint16_t>(value);
    } else {
      server.port_valid = false;
    }
  }
  return server;
}

Settings ReadSettings() {
  const ServerLocation server = ReadServerLocation();
  Settings settings{server.address, server.host, server.port, kDefaultRequestTimeout,
                    server.address_valid && server.port_valid};
  long value = 0;
  if (const char* text = std::getenv("NKM_TIMEOUT_MS")) {
    if (ParseNumber(text, 1, kMaxRequestTimeout.count(), value)) {
      settings.request_timeout = std::chrono::milliseconds(value);
    } else {
      settings.valid = false;
    }
  }
  return settings;
}

}  // namespace nkm::client
