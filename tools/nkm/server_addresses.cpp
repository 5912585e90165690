/*
 * Turns the configured server address and port into text for an error message. A literal address
 * is given without a lookup; a name is looked up on a detached thread, and its addresses are added
 * if they arrive in time. The two threads share one Lookup, whose mutex guards the flag and the
 * list.
 */
#include "server_addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "nkmapi.h"

namespace nkm::tool {

namespace {

bool IsIpv6(const std::string& text) {
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

bool IsIpv4(const std::string& text) {
  in_addr parsed{};
  return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// The lookup's result, shared with its thread so that either may end first.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<std::string> addresses;
};

// The addresses getaddrinfo gives for TCP, as the libraries ask for them.
void RunLookup(const std::shared_ptr<Lookup>& lookup, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      char text[NI_MAXHOST] = {};
      if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) == 0) {
        addresses.emplace_back(text);
      }
    }
    ::freeaddrinfo(found);
  }
  // The lock is taken only after the lookup, so the waiting side can time out and leave while
  // getaddrinfo still blocks.
  const std::lock_guard lock(lookup->mutex);
  lookup->addresses = std::move(addresses);
  lookup->done = true;
  lookup->done_cv.notify_all();
}

// Gives " (a, b)" with its leading space, or an empty string when the lookup fails, finds nothing
// or takes too long, so the caller can append it as it is.
std::string AddressesOf(const std::string& host) {
  auto lookup = std::make_shared<Lookup>();
  try {
    // getaddrinfo takes no time limit, so the thread may outlive this call; it holds its own
    // copies of the pointer and the host name.
    std::thread([lookup, host] { RunLookup(lookup, host); }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_for(lock, std::chrono::seconds(1), [&] { return lookup->done; }) ||
      lookup->addresses.empty()) {
    return {};
  }
  std::string list;
  for (const std::string& address : lookup->addresses) {
    list += (list.empty() ? "" : ", ") + address;
  }
  return " (" + list + ")";
}

}  // namespace

std::string ServerAddressesText() {
  const char* address = std::getenv("NKM_SERVER_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
  const char* port = std::getenv("NKM_SERVER_PORT");        // NOLINT(concurrency-mt-unsafe)
  std::string host = address != nullptr ? address : "";
  if (host.empty()) {
    // The default address is a number in host byte order, while in_addr holds network order.
    in_addr fallback{htonl(NKM_DEFAULT_SERVER_ADDRESS)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &fallback, text, sizeof text);
    host = text;
  }
  const std::string port_text =
      port != nullptr ? std::string(port) : std::to_string(NKM_DEFAULT_SERVER_PORT);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  // Brackets keep the colons of an IPv6 address apart from the port's: "::1" becomes "[::1]" here,
  // and a host already in brackets is left as it is below.
  if (IsIpv6(host)) return "[" + host + "]:" + port_text;
  if (bracketed || IsIpv4(host)) return host + ":" + port_text;
  return host + ":" + port_text + AddressesOf(host);
}

}  // namespace nkm::tool
