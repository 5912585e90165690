#include "net/allow_list_log.h"

namespace nkm::server {

std::optional<std::string> AllowListLog::Refused(const asio::ip::address& peer,
                                                 Clock::time_point now) {
  auto found = told_.find(peer);
  if (found == told_.end() && told_.size() >= kMaxAddresses) ForgetQuiet(now);
  if (found == told_.end() && told_.size() >= kMaxAddresses) {
    const bool known = others_.has_value();
    if (!known) others_ = Told{now, 0};
    return Count(*others_, "other addresses", now, known);
  }
  const bool known = found != told_.end();
  if (!known) found = told_.emplace(peer, Told{now, 0}).first;
  return Count(found->second, peer.to_string(), now, known);
}

std::optional<std::string> AllowListLog::Count(Told& told, const std::string& who,
                                               Clock::time_point now, bool known) {
  const std::string line = "connection from " + who + " refused: not on the allow list";
  if (!known) return line;
  ++told.since;
  if (now - told.at < kInterval) return std::nullopt;
  const uint64_t count = told.since;
  told = Told{now, 0};
  return line + " (" + std::to_string(count) + " refused since the last line)";
}

// An address quiet for an interval has nothing untold worth the room, or
// only a count that its next refusal would start again.
void AllowListLog::ForgetQuiet(Clock::time_point now) {
  std::erase_if(told_, [&](const auto& entry) { return now - entry.second.at >= kInterval; });
}

}  // namespace nkm::server
