/*
 * Turns the text of a client network into a checked address and prefix length, and then decides by
 * comparing leading bits whether a peer falls in one. Parsing refuses text whose base has bits set
 * past the prefix, so a network it returns is already in its masked form. Both families pass
 * through one 16-byte form, so the callers compare families first and keep the right width
 * themselves. The list is only read here, and loopback is let in before it is looked at.
 */
#include "net/allow_list.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace nkm::server {

namespace {

// The address's bytes, most significant first; IPv4 in the first four.
std::array<uint8_t, 16> Bytes(const asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  // Zero-filled, because parsing compares all 16 bytes and an IPv4 address sets only four.
  std::array<uint8_t, 16> bytes{};
  const auto v4 = address.to_v4().to_bytes();
  std::copy(v4.begin(), v4.end(), bytes.begin());
  return bytes;
}

// Whether the first `prefix` bits of both are the same.
bool SamePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b,
                unsigned prefix) {
  const unsigned whole = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const unsigned rest = prefix % 8;
  // Also keeps the index below in range: a /128 gives whole = 16, one past the last byte.
  if (rest == 0) return true;
  // The shift is done in int and the cast keeps the low byte: for a /19, rest is 3, 0xFF << 5 is
  // 0x1FE0, and the mask is 0xE0.
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

asio::ip::address FromBytes(const std::array<uint8_t, 16>& bytes, bool v4) {
  if (!v4) return asio::ip::make_address_v6(bytes);
  asio::ip::address_v4::bytes_type four{};
  std::copy_n(bytes.begin(), four.size(), four.begin());
  return asio::ip::make_address_v4(four);
}

asio::ip::address Unmapped(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Meant for IPv6 only: an IPv4 address sits in the first four bytes, so its last four would read
// as zeros.
asio::ip::address_v4::bytes_type Last4(const asio::ip::address& address) {
  const auto bytes = Bytes(address);
  asio::ip::address_v4::bytes_type four{};
  std::copy(bytes.end() - four.size(), bytes.end(), four.begin());
  return four;
}

// ::a.b.c.d, an old form for IPv4 that no socket gives: ::/96 other than ::
// itself (the networks ::/N) and ::1.
bool IsV4Compatible(const asio::ip::address& address) {
  // ::1 has to leave here, since its twelve zero bytes and nonzero tail would pass the test below.
  if (!address.is_v6() || address.is_loopback()) return false;
  const auto bytes = address.to_v6().to_bytes();
  const bool zero_top =
      std::all_of(bytes.begin(), bytes.begin() + 12, [](uint8_t b) { return b == 0; });
  const bool zero_low =
      std::all_of(bytes.begin() + 12, bytes.end(), [](uint8_t b) { return b == 0; });
  return zero_top && !zero_low;
}

ParsedNetwork Refused(std::string_view text, std::string_view why) {
  return {std::nullopt, std::string(text) + ": " + std::string(why)};
}

}  // namespace

bool ClientNetwork::Contains(const asio::ip::address& address) const {
  // A client from IPv4 on a dual-stack socket arrives as ::ffff:a.b.c.d: it
  // is an IPv4 client to an IPv4 network, and that IPv6 address to an IPv6
  // one, so ::/0 takes it as the docs say.
  if (base.is_v4() && address.is_v6() && address.to_v6().is_v4_mapped()) {
    // Recurses once at most, as the unmapped address is IPv4.
    return Contains(Unmapped(address));
  }
  if (address.is_v4() != base.is_v4()) return false;
  return SamePrefix(Bytes(base), Bytes(address), prefix_length);
}

bool ClientNetwork::ReachableThrough(const asio::ip::address& listen) const {
  // Has to come first: to_v6() throws on an IPv4 address.
  if (listen.is_v4()) return base.is_v4();
  const asio::ip::address_v6 v6 = listen.to_v6();
  // The unspecified address and a mapped one take IPv4 clients (mapped);
  // the unspecified one IPv6 clients too.
  if (v6.is_unspecified() || v6.is_v4_mapped()) return true;
  return !base.is_v4();
}

std::string ClientNetwork::ToString() const {
  return base.to_string() + "/" + std::to_string(prefix_length);
}

ParsedNetwork ParseClientNetwork(std::string_view text) {
  // Also keeps out what the address parser would stop at (a NUL, a space)
  // or take in (a scope id).
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
           c == ':' || c == '/';
  });
  if (!plain) return Refused(text, "not ADDRESS or ADDRESS/PREFIX-LENGTH");
  const std::size_t slash = text.find('/');
  // With no slash, find gives npos and substr takes the whole text.
  const std::string_view address_text = text.substr(0, slash);
  std::error_code error;
  const asio::ip::address address = asio::ip::make_address(std::string(address_text), error);
  if (error) return Refused(text, "not an IPv4 or IPv6 address before the prefix length");
  // Looks at the base alone, so it refuses whatever prefix length follows.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return Refused(text, "an IPv4-mapped network; write it as IPv4");
  }
  if (IsV4Compatible(address)) {
    return Refused(text,
                   "an IPv4-compatible address, which no client arrives as; write it as IPv4 (" +
                       asio::ip::make_address_v4(Last4(address)).to_string() + ")");
  }
  const unsigned bits = address.is_v4() ? 32 : 128;
  // A bare address keeps this full length and so names one host.
  unsigned prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view prefix_text = text.substr(slash + 1);
    const char* first = prefix_text.data();
    const char* last = first + prefix_text.size();
    // Three digits at most keep the value under 1000, so the conversion can't overflow. The digit
    // test also refuses a second slash and the hex letters that the first check let through.
    const bool digits = !prefix_text.empty() && prefix_text.size() <= 3 &&
                        std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::from_chars(first, last, prefix).ec != std::errc() || prefix > bits) {
      return Refused(text, "the prefix length must be a number from 0 to " + std::to_string(bits));
    }
  }
  const auto bytes = Bytes(address);
  std::array<uint8_t, 16> masked{};
  for (unsigned bit = 0; bit < prefix; ++bit) {
    masked[bit / 8] |= static_cast<uint8_t>(bytes[bit / 8] & (0x80 >> (bit % 8)));
  }
  if (masked != bytes) {
    const ClientNetwork meant{FromBytes(masked, address.is_v4()), prefix};
    return Refused(text, "bits are set past the prefix length (the network would be " +
                             meant.ToString() + ")");
  }
  return {ClientNetwork{address, prefix}, {}};
}

bool AllowList::Allows(const asio::ip::address& peer) const {
  if (Unmapped(peer).is_loopback()) return true;
  // The peer goes in as it came, still mapped, because an IPv6 network has to see the mapped form.
  return std::any_of(networks_.begin(), networks_.end(),
                     [&](const ClientNetwork& network) { return network.Contains(peer); });
}

std::string AllowList::NeverReached(const asio::ip::address& listen) const {
  for (const ClientNetwork& network : networks_) {
    // The first network that can't be reached ends the search; later ones are not reported.
    if (network.ReachableThrough(listen)) continue;
    return network.ToString() + " can never match: --listen " + listen.to_string() + " takes " +
           (listen.is_v4() ? "IPv4" : "IPv6") + " clients only (--listen :: takes both)";
  }
  return {};
}

std::string AllowList::Describe() const {
  if (networks_.empty()) return "this host only";
  std::string text = "this host and ";
  for (std::size_t i = 0; i < networks_.size(); ++i) {
    if (i > 0) text += ", ";
    text += networks_[i].ToString();
  }
  return text;
}

}  // namespace nkm::server
