/*
 * Builds the command-line validator for a server address, which judges only the form of the text
 * and looks nothing up. The numeric forms are tried first through inet_pton, then an IPv6 address
 * in brackets, and what is left must pass as a host name.
 */
#include "address_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace nkm::tool {

namespace {

constexpr std::size_t kMaxHostLength = 253;  // the longest DNS name

bool IsIpv4(const std::string& text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

bool IsIpv6(const std::string& text) {
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

// Letters, digits, '-', '_' and dots, whose last label is not all digits, so
// that a mistyped IPv4 address ("10.0.0") is no name either.
bool IsHostName(std::string_view text) {
  const bool name_characters = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
  if (text.empty() || text.size() > kMaxHostLength || !name_characters) return false;
  // One closing dot is allowed, so "host." is judged as "host", while "." and "a.." leave an empty
  // last label and are refused.
  if (text.back() == '.') text.remove_suffix(1);
  const std::size_t dot = text.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? text : text.substr(dot + 1);
  return !last.empty() &&
         !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsServerAddress(const std::string& text) {
  if (IsIpv4(text) || IsIpv6(text)) return true;
  if (text.size() >= 3 && text.front() == '[' && text.back() == ']') {
    // Only IPv6 may stand in brackets: "[::1]" is checked as "::1".
    return IsIpv6(text.substr(1, text.size() - 2));
  }
  return IsHostName(text);
}

}  // namespace

CLI::Validator ServerAddress() {
  return CLI::Validator(
      [](const std::string& text) {
        // To CLI11 an empty string means accepted; other text is the error shown.
        if (IsServerAddress(text)) return std::string();
        return text + " is not an IPv4 or IPv6 address nor a host name (a port goes in --port)";
      },
      "ADDRESS");
}

}  // namespace nkm::tool
