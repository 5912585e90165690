// What the log says about clients the allow list refuses: a host that is not
// on the list and retries in a loop would otherwise write a line per attempt
// (16 000 lines in 10 s from one address).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace nkm::server {

class AllowListLog {
 public:
  using Clock = std::chrono::steady_clock;
  // An address is told at its first refusal, then at most once an interval
  // with the count of refusals since its last line.
  static constexpr std::chrono::minutes kInterval{1};
  // Addresses remembered at once: an IPv6 host can send from a whole /64, so
  // past this the rest are told together, on the same terms.
  static constexpr std::size_t kMaxAddresses = 4096;

  // The lines to log for one more refusal of `peer`: its own, if due, and
  // the counts of others that fell due or whose room is taken back; none
  // most of the time. Every refusal is in some line sooner or later.
  std::vector<std::string> Refused(const asio::ip::address& peer, Clock::time_point now);
  // The counts not told yet, for a server that ends.
  std::vector<std::string> Flush();

 private:
  struct Told {
    Clock::time_point at;
    uint64_t since = 0;  // refusals since that line, not yet told
  };
  std::optional<std::string> Count(Told& told, const std::string& who, Clock::time_point now,
                                   bool known);
  void TellDue(Clock::time_point now, std::vector<std::string>& lines);
  void ForgetQuiet(Clock::time_point now, std::vector<std::string>& lines);
  void TellOthers(std::vector<std::string>& lines);

  std::map<asio::ip::address, Told> told_;
  std::optional<Told> others_;
  std::optional<Clock::time_point> last_sweep_;
};

}  // namespace nkm::server
