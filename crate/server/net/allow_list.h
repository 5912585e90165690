// Which clients the server takes when it listens on an address that other
// hosts reach: this host over loopback, and the client networks named on its
// command line. Anyone else is closed as soon as accepted.
#pragma once

// A standard header before Asio's, as in every file of the server: Asio
// picks its aligned allocation from the standard library's configuration.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

namespace nkm::server {

struct ClientNetwork {
  asio::ip::address base;  // no bits set past the prefix
  unsigned prefix_length = 0;

  // False for an address of the other family, but an IPv4-mapped address
  // (::ffff:a.b.c.d) is both: an IPv4 network takes it by its IPv4 address,
  // an IPv6 network by the mapped one.
  bool Contains(const asio::ip::address& address) const;
  // Whether a client accepted on `listen` can ever be in this network.
  bool ReachableThrough(const asio::ip::address& listen) const;
  // "10.231.0.0/24", "fd00::/8"
  std::string ToString() const;
};

struct ParsedNetwork {
  std::optional<ClientNetwork> network;
  std::string error;  // why not, when there is no network
};

// "10.231.0.0/24", "fd00::/8", or a bare address for that host alone. An
// address with bits set past its prefix ("10.1.2.3/16") is refused rather
// than widened: it is more likely a slip than meant. So is an IPv4-mapped
// IPv6 network (clients from IPv4 are matched as IPv4), an IPv4-compatible
// one (::10.0.0.2, which no client arrives as), a scope id and anything
// around the address and prefix length, spaces included.
ParsedNetwork ParseClientNetwork(std::string_view text);

class AllowList {
 public:
  AllowList() = default;
  explicit AllowList(std::vector<ClientNetwork> networks) : networks_(std::move(networks)) {}

  // `peer` as the socket names it, an IPv4 client on a dual-stack socket
  // IPv4-mapped (see ClientNetwork::Contains).
  bool Allows(const asio::ip::address& peer) const;
  // Empty, or why a network can never match a client accepted on `listen`
  // (an IPv6 network when listening on IPv4, and the other way round).
  std::string NeverReached(const asio::ip::address& listen) const;
  // "this host and 10.231.0.2/32, fd00::/64", or "this host only".
  std::string Describe() const;

 private:
  std::vector<ClientNetwork> networks_;
};

}  // namespace nkm::server
