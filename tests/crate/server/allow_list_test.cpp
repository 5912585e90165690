// The client networks of --allow: what parses, what is refused and why, and
// which peers each network takes.
#include "net/allow_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nkm::server {
namespace {

// A text that does not parse fails the test but does not stop it; the default network stands in so
// that the empty optional is not dereferenced.
ClientNetwork Network(const std::string& text) {
  const ParsedNetwork parsed = ParseClientNetwork(text);
  EXPECT_TRUE(parsed.network) << text << ": " << parsed.error;
  return parsed.network.value_or(ClientNetwork{});
}

// Without an error code argument, make_address throws on bad text, so a mistyped case ends its
// test.
asio::ip::address Address(const std::string& text) {
  return asio::ip::make_address(text);
}

TEST(AllowList, ParsesNetworksOfBothFamiliesAndBareAddresses) {
  // Each text is paired with its normal form. A bare address gets the full length of its family,
  // /32 or /128, hex digits become lower case, and the length 032 is read as decimal 32.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.231.0.0/24", "10.231.0.0/24"},
      {"10.231.0.2", "10.231.0.2/32"},
      {"10.231.0.2/32", "10.231.0.2/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.7.128/25", "192.168.7.128/25"},
      {"fd00::/8", "fd00::/8"},
      {"FD00:231::/64", "fd00:231::/64"},
      {"fd00:231::2", "fd00:231::2/128"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"2001:db8::/032", "2001:db8::/32"},
  };
  for (const auto& [text, shown] : cases) {
    const ParsedNetwork parsed = ParseClientNetwork(text);
    // This has to be an ASSERT, because the next line dereferences the network.
    ASSERT_TRUE(parsed.network) << text << ": " << parsed.error;
    EXPECT_EQ(parsed.network->ToString(), shown) << text;
    EXPECT_TRUE(parsed.error.empty()) << text;
  }
}

TEST(AllowList, RefusesWhatIsNoNetworkAndSaysWhy) {
  // Each text is paired with a piece of its error. The NUL case needs its explicit length of 11,
  // or the string would end at the NUL. The length 0008 is refused although 032 parses. In
  // fd00:231:0:0:4000::/65 the prefix covers the top bit of the fifth group, 0x8000; 0x4000 is the
  // bit after it, so the address has a bit set past the prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not ADDRESS or ADDRESS/PREFIX-LENGTH"},
      {"10.0.0.0/8 ", "not ADDRESS or ADDRESS/PREFIX-LENGTH"},
      {" 10.0.0.0/8", "not ADDRESS or ADDRESS/PREFIX-LENGTH"},
      {std::string("10.0.0.1\0/8", 11), "not ADDRESS or ADDRESS/PREFIX-LENGTH"},
      {"fe80::1%eth0/64", "not ADDRESS or ADDRESS/PREFIX-LENGTH"},
      {"lab.example/24", "not ADDRESS or ADDRESS/PREFIX-LENGTH"},
      {"10.0.0.0/+8", "not ADDRESS or ADDRESS/PREFIX-LENGTH"},
      {"10.0.0.0/-1", "not ADDRESS or ADDRESS/PREFIX-LENGTH"},
      {"10.0.0/8", "not an IPv4 or IPv6 address"},
      {"10.0.0.256/32", "not an IPv4 or IPv6 address"},
      {"/8", "not an IPv4 or IPv6 address"},
      {"fd00:::1/64", "not an IPv4 or IPv6 address"},
      {"10.0.0.0/", "from 0 to 32"},
      {"10.0.0.0/33", "from 0 to 32"},
      {"10.0.0.0/8/8", "from 0 to 32"},
      {"10.0.0.0/0008", "from 0 to 32"},
      {"fd00::/129", "from 0 to 128"},
      {"fd00::/99999999999999999999", "from 0 to 128"},
      {"10.1.2.3/16", "past the prefix length (the network would be 10.1.0.0/16)"},
      {"10.0.0.1/0", "(the network would be 0.0.0.0/0)"},
      {"fd00::1/64", "(the network would be fd00::/64)"},
      {"fd00:231:0:0:4000::/65", "(the network would be fd00:231::/65)"},
      {"::ffff:10.0.0.0/104", "IPv4-mapped"},
      {"::10.0.0.2",
       "IPv4-compatible address, which no client arrives as; write it as IPv4 (10.0.0.2)"},
      {"::10.0.0.0/104", "IPv4-compatible"},
      {"::0.0.0.2", "IPv4-compatible"},
  };
  for (const auto& [text, why] : cases) {
    const ParsedNetwork parsed = ParseClientNetwork(text);
    // The message is built only when the check fails, which is when there is a network to show.
    EXPECT_FALSE(parsed.network) << text << " parsed as " << parsed.network->ToString();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // error begins with the refused text itself.
    EXPECT_EQ(parsed.error.rfind(text + ": ", 0), 0u) << parsed.error;
    EXPECT_NE(parsed.error.find(why), std::string::npos) << text << ": " << parsed.error;
  }
}

TEST(AllowList, NetworksTakeTheirOwnAddressesOnly) {
  struct Case {
    std::string network;
    std::string address;
    bool contained;
  };
  const std::vector<Case> cases = {
      {"10.231.0.0/24", "10.231.0.0", true},
      {"10.231.0.0/24", "10.231.0.255", true},
      {"10.231.0.0/24", "10.231.1.0", false},
      {"10.231.0.0/24", "10.230.255.255", false},
      {"10.231.0.2/32", "10.231.0.2", true},
      {"10.231.0.2/32", "10.231.0.3", false},
      {"192.168.7.128/25", "192.168.7.127", false},
      {"192.168.7.128/25", "192.168.7.200", true},
      {"10.231.0.0/17", "10.231.127.1", true},
      {"10.231.0.0/17", "10.231.128.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "fd00::1", false},
      {"::/0", "10.0.0.1", false},
      {"::/0", "2001:db8::1", true},
      // An IPv4 client on a dual-stack socket: IPv4 to IPv4 networks, its
      // mapped address to IPv6 ones.
      {"::/0", "::ffff:10.0.0.1", true},
      {"::/80", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"10.0.0.0/8", "::ffff:11.0.0.1", false},
      {"0.0.0.0/0", "::ffff:203.0.113.9", true},
      {"fd00::/8", "::ffff:10.0.0.1", false},
      {"10.0.0.1/32", "::10.0.0.1", false},
      {"fd00:231::/64", "fd00:231::2", true},
      {"fd00:231::/64", "fd00:231:0:1::2", false},
      {"fc00::/7", "fdff::1", true},
      {"fc00::/7", "fc00::1", true},
      {"fd00::/8", "fc00::1", false},
      {"fd00:231::2/128", "fd00:231::2", true},
      {"fd00:231::2/128", "fd00:231::3", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Network(c.network).Contains(Address(c.address)), c.contained)
        << c.network << " and " << c.address;
  }
}

TEST(AllowList, TakesThisHostOverLoopbackAndTheListedNetworksAlone) {
  const AllowList allowed({Network("10.231.0.2/32"), Network("fd00:231::/64")});
  EXPECT_EQ(allowed.Describe(), "this host and 10.231.0.2/32, fd00:231::/64");
  for (const char* peer : {"127.0.0.1", "127.3.4.5", "::1", "::ffff:127.0.0.1", "10.231.0.2",
                           "::ffff:10.231.0.2", "fd00:231::9"}) {
    EXPECT_TRUE(allowed.Allows(Address(peer))) << peer;
  }
  for (const char* peer :
       {"10.231.0.3", "::ffff:10.231.0.3", "fd00:232::1", "0.0.0.0", "::", "10.231.0.1"}) {
    EXPECT_FALSE(allowed.Allows(Address(peer))) << peer;
  }

  // The IPv4 peer gets in because it is given in its mapped form, which ::/0 contains.
  const AllowList anyone({Network("::/0")});
  for (const char* peer : {"::ffff:10.231.0.3", "fd00:232::1", "2001:db8::1"}) {
    EXPECT_TRUE(anyone.Allows(Address(peer))) << peer;
  }

  // An empty list does not mean everyone: it leaves loopback alone.
  const AllowList none;
  EXPECT_EQ(none.Describe(), "this host only");
  EXPECT_TRUE(none.Allows(Address("127.0.0.1")));
  EXPECT_FALSE(none.Allows(Address("10.231.0.2")));
}

TEST(AllowList, SaysWhichNetworkTheListenAddressCanNeverReach) {
  struct Case {
    std::string listen;
    std::vector<std::string> networks;
    std::string never;  // empty when every network can match
  };
  const std::vector<Case> cases = {
      {"::", {"10.0.0.0/8", "fd00::/8", "::/0", "0.0.0.0/0"}, ""},
      {"0.0.0.0", {"10.0.0.0/8", "0.0.0.0/0"}, ""},
      {"0.0.0.0",
       {"10.0.0.0/8", "::/0"},
       "::/0 can never match: --listen 0.0.0.0 takes IPv4 clients only (--listen :: takes both)"},
      {"10.231.0.1",
       {"fd00:231::2"},
       "fd00:231::2/128 can never match: --listen 10.231.0.1 takes IPv4"},
      {"fd00:231::1", {"fd00:231::/64"}, ""},
      {"fd00:231::1",
       {"fd00:231::/64", "10.231.0.2"},
       "10.231.0.2/32 can never match: --listen fd00:231::1 takes IPv6 clients only"},
      {"::ffff:10.231.0.1", {"10.231.0.2", "::/0"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<ClientNetwork> networks;
    for (const std::string& text : c.networks) networks.push_back(Network(text));
    const std::string never = AllowList(networks).NeverReached(Address(c.listen));
    if (c.never.empty()) {
      EXPECT_EQ(never, "") << c.listen;
    } else {
      EXPECT_EQ(never.rfind(c.never, 0), 0u) << c.listen << ": " << never;
    }
  }
}

}  // namespace
}  // namespace nkm::server
