// The log lines for clients the allow list refuses: one at an address's first
// refusal, then at most one a minute with the count, and no refusal left out
// of every line.
#include "net/allow_list_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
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
    const std::vector<std::string> lines =
        log.Refused(asio::ip::make_address(r.peer), start + r.at);
    EXPECT_EQ(lines, r.line ? std::vector{*r.line} : std::vector<std::string>{})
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
    lines +=
        log.Refused(asio::ip::make_address_v6(bytes), start + std::chrono::milliseconds(i)).size();
  }
  // One line each for the remembered ones, one for all the others together.
  EXPECT_EQ(lines, AllowListLog::kMaxAddresses + 1);
  const std::vector<std::string> later =
      log.Refused(asio::ip::make_address("fd00::ffff"), start + 70s);
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.back(), "connection from fd00::ffff refused: not on the allow list")
      << "the quiet addresses are forgotten, so a new one has room again";
}

// How many refusals the lines tell: one for a line without a count, the count
// for one with.
uint64_t RefusalsTold(const std::vector<std::string>& lines) {
  static const std::regex counted(R"(\((\d+) refused since the last line\)$)");
  uint64_t told = 0;
  for (const std::string& line : lines) {
    std::smatch match;
    told += std::regex_search(line, match, counted) ? std::stoull(match[1]) : 1;
  }
  return told;
}

asio::ip::address NumberedAddress(std::size_t i) {
  asio::ip::address_v6::bytes_type bytes{0xfd};
  bytes[13] = static_cast<uint8_t>(i >> 16);
  bytes[14] = static_cast<uint8_t>(i >> 8);
  bytes[15] = static_cast<uint8_t>(i);
  return asio::ip::make_address_v6(bytes);
}

TEST(AllowListLog, EveryRefusalIsCountedInSomeLine) {
  const auto start = AllowListLog::Clock::time_point{} + 1h;
  struct Case {
    const char* what;
    std::size_t addresses;  // each refused twice, a millisecond apart
    bool flush;             // whether the server ends before a later refusal
  };
  for (const Case& c : {
           // The room of quiet addresses with counts untold is taken back.
           Case{"the table full", AllowListLog::kMaxAddresses, false},
           // Those told together are told once there is room again.
           Case{"past the table", AllowListLog::kMaxAddresses + 1000, false},
           // An address that is refused no more is told at the next look.
           Case{"a few", 3, false},
           Case{"a few, then the end", 3, true},
           Case{"past the table, then the end", AllowListLog::kMaxAddresses + 10, true},
       }) {
    AllowListLog log;
    std::vector<std::string> lines;
    uint64_t refusals = 0;
    auto refuse = [&](const asio::ip::address& peer, AllowListLog::Clock::time_point at) {
      const std::vector<std::string> more = log.Refused(peer, at);
      lines.insert(lines.end(), more.begin(), more.end());
      ++refusals;
    };
    for (std::size_t i = 0; i < c.addresses; ++i) {
      refuse(NumberedAddress(i), start + 2 * std::chrono::microseconds(i));
      refuse(NumberedAddress(i), start + 2 * std::chrono::microseconds(i) + 1us);
    }
    if (c.flush) {
      const std::vector<std::string> more = log.Flush();
      lines.insert(lines.end(), more.begin(), more.end());
    } else {
      refuse(asio::ip::make_address("10.231.0.9"), start + 70s);
    }
    EXPECT_EQ(RefusalsTold(lines), refusals) << c.what;
  }
}

}  // namespace
}  // namespace nkm::server
