// The log lines for clients the allow list refuses: one at an address's first
// refusal, then at most one a minute with the count.
#include "net/allow_list_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nkm::server {
namespace {

using namespace std::chrono_literals;

struct Refusal {
  std::string peer;
  std::chrono::milliseconds at;
  std::optional<std::string> line;
};

TEST(AllowListLog, TellsAnAddressOnceThenWithACountAtMostOnceAMinute) {
  const std::string not_listed = " refused: not on the allow list";
  const std::vector<Refusal> refusals = {
      {"10.231.0.3", 0ms, "connection from 10.231.0.3" + not_listed},
      {"10.231.0.3", 1ms, std::nullopt},
      {"fd00:231::3", 2ms, "connection from fd00:231::3" + not_listed},
      {"10.231.0.3", 30s, std::nullopt},
      {"10.231.0.3", 59999ms, std::nullopt},
      {"10.231.0.3", 60s,
       "connection from 10.231.0.3" + not_listed + " (4 refused since the last line)"},
      {"10.231.0.3", 61s, std::nullopt},
      {"fd00:231::3", 62s,
       "connection from fd00:231::3" + not_listed + " (1 refused since the last line)"},
      {"10.231.0.3", 200s,
       "connection from 10.231.0.3" + not_listed + " (2 refused since the last line)"},
  };
  AllowListLog log;
  const auto start = AllowListLog::Clock::time_point{} + 1h;
  for (const Refusal& r : refusals) {
    EXPECT_EQ(log.Refused(asio::ip::make_address(r.peer), start + r.at), r.line)
        << r.peer << " at " << r.at.count() << " ms";
  }
}

TEST(AllowListLog, AFloodFromManyAddressesIsToldTogetherPastTheBound) {
  AllowListLog log;
  const auto start = AllowListLog::Clock::time_point{} + 1h;
  std::size_t lines = 0;
  const std::size_t addresses = AllowListLog::kMaxAddresses + 1000;
  for (std::size_t i = 0; i < addresses; ++i) {
    asio::ip::address_v6::bytes_type bytes{0xfd};
    bytes[14] = static_cast<uint8_t>(i >> 8);
    bytes[15] = static_cast<uint8_t>(i);
    if (log.Refused(asio::ip::make_address_v6(bytes), start + std::chrono::milliseconds(i)))
      ++lines;
  }
  // One line each for the remembered ones, one for all the others together.
  EXPECT_EQ(lines, AllowListLog::kMaxAddresses + 1);
  const auto later = log.Refused(asio::ip::make_address("fd00::ffff"), start + 70s);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, "connection from fd00::ffff refused: not on the allow list")
      << "the quiet addresses are forgotten, so a new one has room again";
}

}  // namespace
}  // namespace nkm::server
