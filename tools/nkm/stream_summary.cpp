/*
 * Gathers what a stream did and turns it into its closing report, as text for people and as JSON
 * for programs. The Add functions take packets, short packets and failed checks as they come;
 * SummaryText and SummaryJson read the finished StreamSummary and change nothing in it. Both take
 * the rate from RateHeld, so the two reports agree. The counts go on without limit while the
 * position lists stop at kMaxPositions.
 */
#include "stream_summary.h"

#include <signal.h>

#include <cstdio>

namespace nkm::tool {

namespace {

std::string EndName(StreamEnd end) {
  switch (end) {
    case StreamEnd::kComplete:
      return "complete";
    case StreamEnd::kStoppedAtFault:
      return "stopped at fault";
    case StreamEnd::kInterrupted:
      return "interrupted";
    case StreamEnd::kError:
      return "error";
    case StreamEnd::kOutputClosed:
      return "output closed";
  }
  // A value that is none of the enumerators ends up here and is named like an error.
  return "error";
}

// Shows a count with the positions kept for it. A count of 5 with positions 7 and 19 gives "5 at
// words 7, 19, ...", the dots saying that the list was cut; without positions it is the bare
// count.
std::string Positions(uint64_t count, const std::vector<uint64_t>& positions) {
  std::string text = std::to_string(count);
  if (positions.empty()) return text;
  text += positions.size() == 1 ? " at word " : " at words ";
  for (std::size_t i = 0; i < positions.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(positions[i]);
  }
  if (count > positions.size()) text += ", ...";
  return text;
}

// The format must take exactly one double. Text past 63 characters is cut, not overrun.
std::string Number(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

void StreamSummary::AddShortPacket(uint64_t position) {
  ++short_packets;
  // The count above goes on when the list is full, and that difference is what makes Positions add
  // its dots.
  if (short_packet_positions.size() < kMaxPositions) short_packet_positions.push_back(position);
}

void StreamSummary::AddPacketWords(uint64_t count, double at) {
  // Tests words, not packets, so packets without words at the start do not count as the first one.
  if (words == 0) {
    first_packet_words = count;
    first_packet_seconds = at;
  }
  words += count;
  seconds = at;
}

// The first packet only starts the clock: its words are left out, as the time they took is not
// known. With 5000 words at 0.5 s and 15000 in all at 1.0 s, the rate is 10000 / 0.5 = 20000
// words/s. The check also keeps the division from a zero span.
std::optional<double> StreamSummary::RateHeld() const {
  const double span = seconds - first_packet_seconds;
  if (words <= first_packet_words || span <= 0) return std::nullopt;
  return static_cast<double>(words - first_packet_words) / span;
}

void StreamSummary::AddCheckFailure(uint64_t position) {
  ++check_failures;
  if (check_failure_positions.size() < kMaxPositions) check_failure_positions.push_back(position);
}

std::string SummaryText(const StreamSummary& s) {
  std::string text = "stream of " + s.module + ": ";
  switch (s.end) {
    case StreamEnd::kComplete:
      text += "complete\n";
      break;
    case StreamEnd::kStoppedAtFault:
      text += "stopped at the first fault (--on-error continue goes on)\n";
      break;
    case StreamEnd::kInterrupted:
      text += std::string("interrupted by ") + (s.signal == SIGTERM ? "SIGTERM" : "SIGINT") + "\n";
      break;
    case StreamEnd::kError:
      text += "ended by an error: " + s.error + "\n";
      break;
    case StreamEnd::kOutputClosed:
      text += "ended: the reader of its output went away\n";
      break;
  }
  text += "  words               " + std::to_string(s.words) + " of " +
          std::to_string(s.words_asked) + "\n";
  text += "  packets             " + std::to_string(s.packets) + "\n";
  const std::optional<double> rate_held = s.RateHeld();
  text += "  rate held           " +
          (rate_held ? Number(*rate_held, "%.0f") + " words/s of " + Number(s.rate, "%.0f") +
                           " over " + Number(s.seconds - s.first_packet_seconds, "%.3f") +
                           " s after the first packet"
                     : "not measured: fewer than two packets brought words") +
          "\n";
  text += "  short packets       " + Positions(s.short_packets, s.short_packet_positions) + "\n";
  text += "  data-check failures " + Positions(s.check_failures, s.check_failure_positions) + "\n";
  return text;
}

// Strings go in as they are, and nlohmann's dump throws by default on bytes that are not UTF-8, so
// module and error must be UTF-8 by now. A rate that could not be measured is null, not 0.
nlohmann::json SummaryJson(const StreamSummary& s) {
  nlohmann::json json = {
      {"module", s.module},
      {"end", EndName(s.end)},
      {"rate", s.rate},
      {"words_asked", s.words_asked},
      {"words", s.words},
      {"packets", s.packets},
      {"seconds", s.seconds},
      {"rate_held", s.RateHeld() ? nlohmann::json(*s.RateHeld()) : nlohmann::json()},
      {"short_packets", s.short_packets},
      {"short_packet_positions", s.short_packet_positions},
      {"check_failures", s.check_failures},
      {"check_failure_positions", s.check_failure_positions},
  };
  // These two keys exist only for the end they belong to, so a reader must test for them first.
  if (s.end == StreamEnd::kError) json["error"] = s.error;
  if (s.end == StreamEnd::kInterrupted) json["signal"] = s.signal == SIGTERM ? "SIGTERM" : "SIGINT";
  return json;
}

}  // namespace nkm::tool
