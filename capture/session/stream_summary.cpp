/*
 * Keeps the running tally of a recording and turns it into the closing report, as text or as JSON.
 * While words arrive, the Add functions raise the totals and store the place of each fault or
 * event until a list is full, so a total may exceed the length of its list. SummaryText and
 * SummaryJson then read the same StreamSummary without changing it, and the small helpers above
 * them word its parts. The module reports and the trigger report must be in place before anything
 * is added to them, as the Add functions index and dereference them unchecked.
 */
#include "stream_summary.h"

#include <signal.h>

#include <cstdio>
#include <limits>

#include "utf8_escape.h"

namespace nkm::session {

namespace {

// These words are the JSON report's "end" value; SummaryText has longer wording of its own, so a
// new enumerator needs a case in both.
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
    case StreamEnd::kTriggerTimeout:
      return "trigger timeout";
  }
  // Reached only by a value that is none of the enumerators, which then reads as an error.
  return "error";
}

// The signals a program stops a session for by name, others by number.
std::string SignalName(int signal_number) {
  switch (signal_number) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

// With `lost`, each position where words were lost says how many.
std::string Positions(uint64_t count, const std::vector<uint64_t>& positions,
                      const std::vector<uint64_t>& lost = {}) {
  // The count is the full total while the list may have been capped, so trailing dots mark places
  // not listed. Count 3 with positions 5 and 9 and lost 0 and 4 gives "3 at words 5, 9 (4 lost),
  // ...".
  std::string text = std::to_string(count);
  if (positions.empty()) return text;
  text += positions.size() == 1 ? " at word " : " at words ";
  for (std::size_t i = 0; i < positions.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(positions[i]);
    // The list of losses may be shorter than the positions, or empty by default, so the index is
    // tested before it is read.
    if (i < lost.size() && lost[i] > 0) text += " (" + std::to_string(lost[i]) + " lost)";
  }
  if (count > positions.size()) text += ", ...";
  return text;
}

// The format must take exactly one double. Text longer than 63 characters is cut to fit the
// buffer.
std::string Number(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The events shown one a line; the rest are in --json and the files.
constexpr std::size_t kEventLines = 10;

std::string TriggerText(const TriggerReport& t) {
  std::string text =
      "  trigger             " + t.condition + ", " + std::to_string(t.pre) + " words before and " +
      std::to_string(t.post) + " after, " +
      (t.repeat == 0 ? std::string("every event") : "repeat " + std::to_string(t.repeat)) + "\n";
  text += "  events              " + std::to_string(t.events) + "\n";
  // Bounded by the list as well as by the lines to show, since the list stops growing at
  // kMaxPositions while the events go on being counted.
  for (std::size_t i = 0; i < t.event_list.size() && i < kEventLines; ++i) {
    const EventRecord& e = t.event_list[i];
    // The last word shown belongs to the event: a first word of 100 with 50 words reads "words 100
    // to 149".
    text += "    " + std::to_string(e.number) + ": trigger word " + std::to_string(e.trigger_word) +
            ", words " + std::to_string(e.first_word) + " to " +
            std::to_string(e.first_word + e.words - 1) + ", its index " +
            std::to_string(e.trigger_index);
    if (!e.file.empty()) {
      text += ", in " + (e.file == "-" ? std::string("standard output") : e.file) + " from word " +
              std::to_string(e.file_word);
    }
    if (e.pre_short) text += ", fewer words before (the stream's start)";
    if (e.post_short) text += ", fewer words after (the stream's end)";
    text += "\n";
  }
  // Compared with the total, not the list: 11 events give ten lines and the dots, 10 give no dots.
  if (t.events > kEventLines) text += "    ...\n";
  return text;
}

// The "events" number is the total caught and "event_list" only those stored, so a script must not
// take the array's length for the count.
nlohmann::json TriggerJson(const TriggerReport& t) {
  nlohmann::json events = nlohmann::json::array();
  for (const EventRecord& e : t.event_list) {
    events.push_back({{"event", e.number},
                      {"trigger_word", e.trigger_word},
                      {"first_word", e.first_word},
                      {"words", e.words},
                      {"trigger_index", e.trigger_index},
                      {"file", e.file},
                      {"file_word", e.file_word},
                      {"pre_short", e.pre_short},
                      {"post_short", e.post_short}});
  }
  nlohmann::json json = {{"condition", t.condition}, {"pre", t.pre},       {"post", t.post},
                         {"repeat", t.repeat},       {"events", t.events}, {"event_list", events}};
  // Without a time-out the key is left out rather than set to null.
  if (t.timeout_seconds) json["timeout_seconds"] = *t.timeout_seconds;
  return json;
}

std::string OutOfStepText(const OutOfStepPlace& place) {
  // Tested before the offset, because a stray mark has no offset either and would otherwise be
  // reported as a mark missing near the source's.
  if (place.source_had_none) {
    return "a second mark at word " + std::to_string(place.word) +
           " that the mark source had none near";
  }
  if (!place.offset) {
    return "no second mark near the mark source's at word " + std::to_string(place.word);
  }
  const int64_t offset = *place.offset;
  // The sign goes into the word "earlier" or "later" and only the size is printed: an offset of -3
  // reads "3 words earlier".
  const uint64_t words =
      offset < 0 ? static_cast<uint64_t>(-offset) : static_cast<uint64_t>(offset);
  return "its second mark " + std::to_string(words) + (words == 1 ? " word " : " words ") +
         (offset < 0 ? "earlier" : "later") + " than the mark source's at word " +
         std::to_string(place.word);
}

std::string ModulesText(const StreamSummary& s) {
  std::string text =
      "  out of step         " +
      (s.out_of_step == 0 ? std::string("never: every second mark on one word")
                          : Positions(s.out_of_step, s.out_of_step_positions) + " (second marks)") +
      "\n";
  for (const ModuleReport& m : s.modules) {
    // The blanks are as wide as " (mark source)", and a one-digit slot gets one more, so that the
    // word counts line up between modules.
    text += "  slot " + std::to_string(m.slot) + (m.slot < 10 ? " " : "") +
            (m.mark_source ? " (mark source)" : "              ") + " " + std::to_string(m.words) +
            " words, " + std::to_string(m.second_marks) +
            (m.second_marks == 1 ? " second mark, " : " second marks, ");
    // Taking the first place relies on AddOutOfStep, which stores a place with the first count it
    // makes. Code that sets the count by other means must store one too.
    text += m.out_of_step == 0 ? std::string("in step")
                               : "out of step at " + std::to_string(m.out_of_step) + ", first " +
                                     OutOfStepText(m.out_of_step_places.front());
    if (m.check_failures > 0) {
      text += "; data-check failures " +
              Positions(m.check_failures, m.check_failure_positions, m.check_failure_lost);
    }
    if (m.short_packets > 0) text += "; short packets " + std::to_string(m.short_packets);
    text += "\n";
  }
  return text;
}

nlohmann::json ModulesJson(const StreamSummary& s) {
  nlohmann::json modules = nlohmann::json::array();
  for (const ModuleReport& m : s.modules) {
    nlohmann::json places = nlohmann::json::array();
    for (const OutOfStepPlace& p : m.out_of_step_places) {
      // A missing offset becomes null, so every place has the same keys. Both branches are made
      // JSON values because the conditional needs one type.
      places.push_back({{"word", p.word},
                        {"offset", p.offset ? nlohmann::json(*p.offset) : nlohmann::json()},
                        {"source_had_none", p.source_had_none}});
    }
    // Here "client_behind" is a count, while the key of the same name at the top level of the
    // report is a list of positions.
    modules.push_back({{"slot", m.slot},
                       {"mark_source", m.mark_source},
                       {"words", m.words},
                       {"short_packets", m.short_packets},
                       {"check_failures", m.check_failures},
                       {"check_failure_positions", m.check_failure_positions},
                       {"check_failure_lost", m.check_failure_lost},
                       {"words_lost", m.words_lost},
                       {"client_behind", m.client_behind},
                       {"second_marks", m.second_marks},
                       {"out_of_step", m.out_of_step},
                       {"out_of_step_places", places}});
  }
  return modules;
}

// A split capture's file, null when the ring kept none.
nlohmann::json KeptJson(const std::string& file) {
  return file.empty() ? nlohmann::json() : nlohmann::json(file);
}

}  // namespace

void StreamSummary::AddShortPacket(uint64_t position, std::optional<std::size_t> in_step) {
  // The module's report takes only the count; the position goes into the stream's own list below.
  if (in_step) ++modules[*in_step].short_packets;
  ++short_packets;
  if (short_packet_positions.size() < kMaxPositions) short_packet_positions.push_back(position);
}

void StreamSummary::AddPacketWords(uint64_t count, double at) {
  // Zero words so far marks the first packet that brings some. A packet of no words before it
  // leaves the total at zero, so the next one sets the starting point again.
  if (words == 0) {
    first_packet_words = count;
    first_packet_seconds = at;
  }
  words += count;
  seconds = at;
}

// The first packet's words and time are both taken off. With 500 words at 0.30 s and 2500 in all
// at 0.50 s, 2000 words over 0.20 s give 10000 a second. A span of zero or less gives nothing
// instead of a division by it.
std::optional<double> StreamSummary::RateHeld() const {
  const double span = seconds - first_packet_seconds;
  if (words <= first_packet_words || span <= 0) return std::nullopt;
  return static_cast<double>(words - first_packet_words) / span;
}

void StreamSummary::AddEvent(EventRecord event) {
  ++trigger->events;
  if (trigger->event_list.size() < kMaxPositions) trigger->event_list.push_back(std::move(event));
}

// Called once for each module out of step at a mark. Two modules out at one mark raise each
// module's count by one but the stream's by one only, provided the second call passes `new_mark`
// false.
void StreamSummary::AddOutOfStep(std::size_t index, const OutOfStepPlace& place, bool new_mark) {
  ModuleReport& report = modules[index];
  ++report.out_of_step;
  if (report.out_of_step_places.size() < kMaxPositions) report.out_of_step_places.push_back(place);
  if (!new_mark) return;
  ++out_of_step;
  if (out_of_step_positions.size() < kMaxPositions) out_of_step_positions.push_back(place.word);
}

// The ring's words are part of `lost`, not added to it: 300 lost with 200 in the ring adds 300 to
// words_lost, one to client_behind and 200 to client_behind_lost.
void StreamSummary::AddCheckFailure(uint64_t position, uint64_t lost, uint64_t in_ring,
                                    std::optional<std::size_t> in_step) {
  if (in_step) {
    ModuleReport& report = modules[*in_step];
    ++report.check_failures;
    report.words_lost += lost;
    if (in_ring > 0) ++report.client_behind;
    if (report.check_failure_positions.size() < kMaxPositions) {
      report.check_failure_positions.push_back(position);
      report.check_failure_lost.push_back(lost);
    }
  }
  ++check_failures;
  words_lost += lost;
  // Position and loss are stored under one test so that the two lists stay equal in length and an
  // index means the same failure in both.
  if (check_failure_positions.size() < kMaxPositions) {
    check_failure_positions.push_back(position);
    check_failure_lost.push_back(lost);
  }
  if (in_ring == 0) return;
  ++client_behind;
  if (client_behind_positions.size() < kMaxPositions) {
    client_behind_positions.push_back(position);
    client_behind_lost.push_back(in_ring);
  }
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
      // A continuous stream has no length to fall short of, so the same end reads "stopped" there
      // and "interrupted" elsewhere.
      text += std::string(s.continuous ? "stopped" : "interrupted") +
              (s.signal == 0 ? std::string() : " by " + SignalName(s.signal)) + "\n";
      break;
    case StreamEnd::kError:
      text += "ended by an error: " + s.error + "\n";
      break;
    case StreamEnd::kOutputClosed:
      text += "ended: the reader of its output went away\n";
      break;
    case StreamEnd::kTriggerTimeout:
      // This end requires both the trigger report and its time-out to be set, as both are
      // dereferenced here.
      text += "no trigger word within " + Number(*s.trigger->timeout_seconds, "%g") +
              " s (--trigger-timeout)\n";
      break;
  }
  text += "  words               " + std::to_string(s.words);
  // The largest uint64_t stands for no number asked, and only the words received are then shown.
  text += s.continuous ? ", continuous\n"
          : s.words_asked == std::numeric_limits<uint64_t>::max()
              ? "\n"
              : " of " + std::to_string(s.words_asked) + "\n";
  text += "  packets             " + std::to_string(s.packets) + "\n";
  const std::optional<double> rate_held = s.RateHeld();
  text += "  rate held           " +
          (rate_held ? Number(*rate_held, "%.0f") + " words/s of " + Number(s.rate, "%.0f") +
                           " over " + Number(s.seconds - s.first_packet_seconds, "%.3f") +
                           " s after the first packet"
                     : "not measured: fewer than two packets brought words") +
          "\n";
  text += "  short packets       " + Positions(s.short_packets, s.short_packet_positions) + "\n";
  text += "  data-check failures " +
          Positions(s.check_failures, s.check_failure_positions, s.check_failure_lost) + "\n";
  text += "  words lost          " + std::to_string(s.words_lost) + "\n";
  // Words the server sent and this process did not take in time read as lost
  // data unless told apart.
  if (s.client_behind > 0) {
    text += "  the client fell behind at word " +
            std::to_string(s.client_behind_positions.front()) +
            (s.client_behind > 1 ? ", " + std::to_string(s.client_behind) + " places in all"
                                 : std::string()) +
            ": the server sent the words lost there, and this process did not take them in "
            "time\n";
  }
  if (s.files_written > 0) {
    // A single kept file is named once, without "to". If none was kept both names are empty, equal
    // too, and the line says "none".
    text += "  files               " + std::to_string(s.files_written) + " written, " +
            (s.first_file_kept.empty() ? std::string("none") : s.first_file_kept) +
            (s.first_file_kept == s.last_file_kept ? "" : " to " + s.last_file_kept) + " kept\n";
  }
  if (!s.modules.empty()) text += ModulesText(s);
  if (s.trigger) text += TriggerText(*s.trigger);
  return text;
}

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
      {"check_failure_lost", s.check_failure_lost},
      {"words_lost", s.words_lost},
      {"client_behind", s.client_behind_positions},
  };
  // Replaces the number set above with null, keeping the key.
  if (s.continuous) json["words_asked"] = nullptr;
  if (s.file_complete_seconds >= 0) json["file_complete_seconds"] = s.file_complete_seconds;
  if (s.files_written > 0) {
    json["files"] = {{"written", s.files_written},
                     {"first_kept", KeptJson(s.first_file_kept)},
                     {"last_kept", KeptJson(s.last_file_kept)}};
  }
  if (s.end == StreamEnd::kError) json["error"] = s.error;
  if (!s.modules.empty()) {
    json["modules"] = ModulesJson(s);
    json["out_of_step"] = s.out_of_step;
    json["out_of_step_positions"] = s.out_of_step_positions;
  }
  if (s.trigger) {
    json["trigger"] = TriggerJson(*s.trigger);
    // Comes after the null for a continuous stream and removes the key in that case too, if the
    // field holds the largest value.
    if (s.words_asked == std::numeric_limits<uint64_t>::max()) json.erase("words_asked");
  }
  if (s.end == StreamEnd::kInterrupted) {
    // The key appears only for an interrupted stream, and null there means the stop came without a
    // signal.
    json["signal"] = s.signal == 0 ? nlohmann::json() : nlohmann::json(SignalName(s.signal));
  }
  // File names and the errors naming them are the operator's bytes.
  EscapeNonUtf8(json);
  // Text put into the report after the escaping would miss it, and the JSON library's dump throws
  // by default on bytes that are not UTF-8.
  return json;
}

}  // namespace nkm::session
