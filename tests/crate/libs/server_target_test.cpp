// The forms NKM_SERVER_ADDRESS and the tools' --address take: what travels
// in the record's 32 bits, what is left to resolve, and what is refused
// before any look-up.
#include "nkm/client/server_target.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nkm::client {
namespace {

// Checks how server text becomes a target, and how a record's 32-bit address is turned back into
// one. Dotted IPv4 ends up in the number with an empty host; names and IPv6 addresses carry
// kNamedServer and keep their text in the host. The second test covers the way back, where the
// marker draws on a host stored by an earlier SetConfiguredHost call.
TEST(ServerTarget, ParsesIpv4Ipv6AndNamesAndRefusesTheRest) {
  struct Case {
    std::string text;
    bool valid;
    uint32_t ipv4;     // kNamedServer for a host to resolve
    std::string host;  // what is resolved
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true, 0x7F000001u, ""},
      {"10.231.0.1", true, 0x0AE70001u, ""},
      {"localhost", true, kNamedServer, "localhost"},
      {"crate-3.lab", true, kNamedServer, "crate-3.lab"},
      {"crate-3.lab.", true, kNamedServer, "crate-3.lab."},
      {"::1", true, kNamedServer, "::1"},
      {"[::1]", true, kNamedServer, "::1"},
      {"fd00::2", true, kNamedServer, "fd00::2"},
      {"[fd00::2]", true, kNamedServer, "fd00::2"},
      {"::ffff:127.0.0.1", true, kNamedServer, "::ffff:127.0.0.1"},
      {"", false, 0, ""},
      {" localhost", false, 0, ""},
      {"local host", false, 0, ""},
      {"[localhost]", false, 0, ""},
      {"[127.0.0.1]", false, 0, ""},
      {"[::1", false, 0, ""},
      {"::1]", false, 0, ""},
      {"[]", false, 0, ""},
      {"127.0.0", false, 0, ""},
      {"999.0.0.1", false, 0, ""},
      {"127.0.0.256", false, 0, ""},
      {"crate/3", false, 0, ""},
      {"crate:3", false, 0, ""},
      {std::string("crate\0x", 7), false, 0, ""},
      {"a\tb", false, 0, ""},
      {std::string(254, 'a'), false, 0, ""},
      {std::string(253, 'a'), true, kNamedServer, std::string(253, 'a')},
  };
  for (const Case& c : cases) {
    const auto target = ParseServerTarget(c.text);
    ASSERT_EQ(target.has_value(), c.valid) << '"' << c.text << '"';
    // A refused text has no target to read, so its row's ipv4 and host go unused.
    if (!target) continue;
    EXPECT_EQ(target->ipv4, c.ipv4) << c.text;
    EXPECT_EQ(target->host, c.host) << c.text;
  }
}

TEST(ServerTarget, TheRecordsMarkerStandsForTheHostTheLastInitRead) {
  SetConfiguredHost("crate-3.lab");
  EXPECT_EQ(TargetFor(kNamedServer).host, "crate-3.lab");
  // A real address wins over the stored name, which is still set here.
  EXPECT_EQ(TargetFor(0x0AE70001u).ipv4, 0x0AE70001u);
  EXPECT_TRUE(TargetFor(0x0AE70001u).host.empty());
  // Clearing the name also keeps it from reaching later tests in this process.
  SetConfiguredHost("");
  EXPECT_EQ(TargetFor(kNamedServer).ipv4, 0x7F000001u) << "no name: the default server";
  EXPECT_TRUE(TargetFor(kNamedServer).host.empty());
}

}  // namespace
}  // namespace nkm::client
