/*
 * Gives the crate server's address and port from the environment, each falling back on its own to
 * the header's default when its variable is unset or does not parse; the caller is not told which
 * happened.
 */
#include "nkm/client/server_endpoint.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "nkmapi.h"

namespace nkm::client {

ServerEndpoint DefaultServerEndpoint() {
  ServerEndpoint endpoint{NKM_DEFAULT_SERVER_ADDRESS, NKM_DEFAULT_SERVER_PORT};
  if (const char* text = std::getenv("NKM_SERVER_ADDRESS")) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text, &parsed) == 1) endpoint.address = ntohl(parsed.s_addr);
  }
  if (const char* text = std::getenv("NKM_SERVER_PORT")) {
    unsigned port = 0;
    const char* end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, port);
    // The whole text must be the number: "8080x" stops before the end and keeps the default port.
    if (error == std::errc() && last == end && port >= 1 && port <= 65535) {
      endpoint.port = static_cast<uint16_t>(port);
    }
  }
  return endpoint;
}

}  // namespace nkm::client
