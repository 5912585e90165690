// What a recording reports at its end, as text for a person and as JSON for a
// script: how much came, at what rate, and where the faults fell.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "event_output.h"

namespace nkm::session {

enum class StreamEnd {
  kComplete,        // every word asked for arrived
  kStoppedAtFault,  // stop at a fault, and a data-check failure or short packet came
  kInterrupted,     // a stop asked for, by a signal or not
  kError,           // a library or write error
  kOutputClosed,    // the reader of the capture pipe went away
  kTriggerTimeout,  // the trigger's time-out passed without a trigger word
};

// A triggered stream's condition and the events it caught.
struct TriggerReport {
  std::string condition;
  uint64_t pre = 0;
  uint64_t post = 0;
  uint64_t repeat = 0;  // 0: until stopped
  std::optional<double> timeout_seconds;
  uint64_t events = 0;
  std::vector<EventRecord> event_list;  // the first kMaxPositions of them
};

// A second mark at which a module of several recorded in step was out of step.
struct OutOfStepPlace {
  uint64_t word = 0;              // the mark source's mark, or the module's own stray one
  std::optional<int64_t> offset;  // its own mark's words after the source's; none: no mark near
  bool source_had_none = false;   // a mark of its own with none of the source's near
};

// How one module of several recorded in step did.
struct ModuleReport {
  int slot = 0;
  bool mark_source = false;
  uint64_t words = 0;
  uint64_t short_packets = 0;
  uint64_t check_failures = 0;
  std::vector<uint64_t> check_failure_positions;
  std::vector<uint64_t> check_failure_lost;
  uint64_t words_lost = 0;
  uint64_t client_behind = 0;
  uint64_t second_marks = 0;
  uint64_t out_of_step = 0;
  std::vector<OutOfStepPlace> out_of_step_places;  // the first kMaxPositions
};

struct StreamSummary {
  // Positions kept of each kind of fault; past them only the count grows, so
  // that a long run with --on-error continue keeps its memory bounded.
  static constexpr std::size_t kMaxPositions = 1000;

  std::string module;  // "NKM-0001 slot 3"
  double rate = 0;     // words per second the module runs at
  uint64_t words_asked = 0;
  bool continuous = false;  // no words asked: until a signal
  uint64_t words = 0;       // received, checked and recorded
  uint64_t packets = 0;
  double seconds = 0;  // from the stream's start to its last packet
  // The first packet with words, where the rate held is measured from: its
  // time holds the stream's start-up, not its rate.
  uint64_t first_packet_words = 0;
  double first_packet_seconds = 0;
  uint64_t short_packets = 0;
  std::vector<uint64_t> short_packet_positions;  // the word at which each packet came up short
  uint64_t check_failures = 0;
  std::vector<uint64_t> check_failure_positions;  // the first word each failed check rejected
  // Beside each position: the stream words that never arrived before that
  // word, 0 where the word came but failed its check.
  std::vector<uint64_t> check_failure_lost;
  uint64_t words_lost = 0;  // at every place, those past the positions kept too
  // The places where this process fell behind: the module library's own ring
  // had no room for words the server sent. The stream word of each, and
  // beside it the words the ring lost there.
  uint64_t client_behind = 0;
  std::vector<uint64_t> client_behind_positions;
  std::vector<uint64_t> client_behind_lost;
  StreamEnd end = StreamEnd::kComplete;
  std::string error;  // for kError
  int signal = 0;     // for kInterrupted: the signal that asked, 0 for none
  // Seconds from the stream's stop to its file complete; negative without a file.
  double file_complete_seconds = -1;
  // A capture split into files: how many were made, the oldest kept, the newest.
  uint64_t files_written = 0;
  std::string first_file_kept;
  std::string last_file_kept;
  std::optional<TriggerReport> trigger;
  // Modules recorded in step, in the session's order: empty for one module.
  std::vector<ModuleReport> modules;
  uint64_t out_of_step = 0;  // second marks at which some module was out of step
  std::vector<uint64_t> out_of_step_positions;

  // `in_step` is the module's index among modules in step, none for one module.
  void AddShortPacket(uint64_t position, std::optional<std::size_t> in_step = std::nullopt);
  // `in_ring` of the `lost` words were lost in the module library's ring.
  void AddCheckFailure(uint64_t position, uint64_t lost = 0, uint64_t in_ring = 0,
                       std::optional<std::size_t> in_step = std::nullopt);
  // The module was out of step at the mark source's second mark `place.word`;
  // `new_mark` when no other module was out of step at that mark before.
  void AddOutOfStep(std::size_t index, const OutOfStepPlace& place, bool new_mark);
  void AddEvent(EventRecord event);
  // A packet of `count` words came in whole or in part, `at` seconds into the stream.
  void AddPacketWords(uint64_t count, double at);
  // Words a second from the first packet's end to the last's; nothing when
  // fewer than two packets brought words, as the rate was not measured then.
  std::optional<double> RateHeld() const;
};

std::string SummaryText(const StreamSummary& summary);
nlohmann::json SummaryJson(const StreamSummary& summary);

}  // namespace nkm::session
