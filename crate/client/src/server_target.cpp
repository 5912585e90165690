#include "nkm/client/server_target.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "nkm/wire/crate_facts.h"

namespace nkm::client {

namespace {

constexpr std::size_t kMaxHostLength = 253;  // the longest DNS name

std::mutex& HostMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& ConfiguredHost() {
  static std::string host;
  return host;
}

// Letters, digits, '-', '_' and dots, whose last label is not all digits: a
// mistyped IPv4 address ("10.0.0", "999.0.0.1") is refused, not looked up.
bool IsHostName(const std::string& text) {
  const bool name_characters = std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  });
  if (!name_characters) return false;
  std::string_view last(text);
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  return !last.empty() &&
         !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsIpv6(const std::string& text) {
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

}  // namespace

std::optional<ServerTarget> ParseServerTarget(std::string_view text) {
  if (text.empty() || text.size() > kMaxHostLength + 2) return std::nullopt;
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) > ' ' && c != 0x7F;
  });
  if (!printable) return std::nullopt;
  std::string host(text);
  in_addr ipv4{};
  if (::inet_pton(AF_INET, host.c_str(), &ipv4) == 1) return ServerTarget{ntohl(ipv4.s_addr), {}};
  if (host.front() == '[' || host.back() == ']') {
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (!IsIpv6(host)) return std::nullopt;
  }
  if (host.size() > kMaxHostLength) return std::nullopt;
  if (!IsIpv6(host) && !IsHostName(host)) return std::nullopt;
  return ServerTarget{kNamedServer, host};
}

void SetConfiguredHost(const std::string& host) {
  const std::lock_guard lock(HostMutex());
  ConfiguredHost() = host;
}

ServerTarget TargetFor(uint32_t address) {
  if (address != kNamedServer) return ServerTarget{address, {}};
  const std::lock_guard lock(HostMutex());
  if (ConfiguredHost().empty()) return ServerTarget{wire::kDefaultServerAddress, {}};
  return ServerTarget{kNamedServer, ConfiguredHost()};
}

}  // namespace nkm::client
