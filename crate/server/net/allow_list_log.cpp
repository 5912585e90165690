/*
 * Limits how often refused connections are logged, by keeping for each address the time of its
 * last line and the refusals since. When the table is full and no entry can be dropped, new
 * addresses share one pooled entry. Counts leave through a later refusal, the sweep, the dropping
 * of an entry or the final flush, and each of these resets or removes what it told. Time comes in
 * from the caller, and nothing here locks.
 */
#include "net/allow_list_log.h"

namespace nkm::server {

namespace {

const char* const kOthers = "other addresses";

std::string Line(const std::string& who) {
  return "connection from " + who + " refused: not on the allow list";
}

std::string CountLine(const std::string& who, uint64_t count) {
  return Line(who) + " (" + std::to_string(count) + " refused since the last line)";
}

}  // namespace

std::vector<std::string> AllowListLog::Refused(const asio::ip::address& peer,
                                               Clock::time_point now) {
  std::vector<std::string> lines;
  auto found = told_.find(peer);
  // Walks the whole table, so it runs only for a new address that finds no room. Erasing from a
  // std::map leaves end() valid, so `found` still holds below.
  if (found == told_.end() && told_.size() >= kMaxAddresses) ForgetQuiet(now, lines);
  std::optional<std::string> own;
  if (found == told_.end() && told_.size() >= kMaxAddresses) {
    const bool known = others_.has_value();
    // A fresh pool gets a first line of its own, just as a new address does.
    if (!known) others_ = Told{now, 0};
    own = Count(*others_, kOthers, now, known);
  } else {
    const bool known = found != told_.end();
    if (!known) found = told_.emplace(peer, Told{now, 0}).first;
    own = Count(found->second, peer.to_string(), now, known);
  }
  if (own) lines.push_back(std::move(*own));
  // An address that is refused no more would keep its last count untold;
  // a look over them all once an interval tells those that fell due.
  if (!last_sweep_) last_sweep_ = now;
  if (now - *last_sweep_ >= kInterval) TellDue(now, lines);
  return lines;
}

std::vector<std::string> AllowListLog::Flush() {
  std::vector<std::string> lines;
  for (auto& [address, told] : told_) {
    if (told.since > 0) lines.push_back(CountLine(address.to_string(), told.since));
    // Zeroed so that a second flush doesn't tell the same refusals again.
    told.since = 0;
  }
  TellOthers(lines);
  return lines;
}

std::optional<std::string> AllowListLog::Count(Told& told, const std::string& who,
                                               Clock::time_point now, bool known) {
  // The first refusal is told by its own line and stays out of the count. With refusals at 0, 10,
  // 20 and 70 s, the first gives a plain line, the next two are silent, and the last says 3.
  if (!known) return Line(who);
  ++told.since;
  if (now - told.at < kInterval) return std::nullopt;
  const uint64_t count = told.since;
  told = Told{now, 0};
  return CountLine(who, count);
}

void AllowListLog::TellDue(Clock::time_point now, std::vector<std::string>& lines) {
  last_sweep_ = now;
  for (auto& [address, told] : told_) {
    if (told.since == 0 || now - told.at < kInterval) continue;
    lines.push_back(CountLine(address.to_string(), told.since));
    told = Told{now, 0};
  }
  if (others_ && others_->since > 0 && now - others_->at >= kInterval) {
    lines.push_back(CountLine(kOthers, others_->since));
    others_ = Told{now, 0};
  }
}

// An address quiet for an interval gives its room back, with its count told
// first; and once there is room, the addresses told together are told.
void AllowListLog::ForgetQuiet(Clock::time_point now, std::vector<std::string>& lines) {
  std::erase_if(told_, [&](const auto& entry) {
    // Age runs from the last line, not from the last refusal.
    if (now - entry.second.at < kInterval) return false;
    if (entry.second.since > 0)
      lines.push_back(CountLine(entry.first.to_string(), entry.second.since));
    return true;
  });
  if (told_.size() < kMaxAddresses) TellOthers(lines);
}

void AllowListLog::TellOthers(std::vector<std::string>& lines) {
  if (others_ && others_->since > 0) lines.push_back(CountLine(kOthers, others_->since));
  // Dropped even with nothing to tell, so the next overflow starts again with a plain line.
  others_.reset();
}

}  // namespace nkm::server
