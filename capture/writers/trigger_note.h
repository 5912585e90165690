// What a triggered capture's file says about its trigger word, in the formats
// that have room for it: a comment in a VCD, a section of an .sr's metadata.
// (raw and csv get a side file of events from nkm stream.)
#pragma once

#include <cstdint>
#include <string>

namespace nkm::capture {

struct TriggerNote {
  std::string condition;     // as typed: "in3=r,in5=1"
  uint64_t index = 0;        // the trigger word's index in this file (0 is its first word)
  uint64_t stream_word = 0;  // and in the stream
  uint64_t before = 0;       // words in the file before the trigger word
  uint64_t after = 0;        // and after it
  bool pre_short = false;    // the stream had fewer words before it than asked for
  bool post_short = false;   // the stream ended before all the words after it came
};

// "trigger in3=r at word 1000 of this file (word 16391 of the stream), 1000
// words before it, 9000 after", and what fell short.
std::string TriggerNoteText(const TriggerNote& note);

// The .sr metadata's [trigger] section; sigrok's readers pass over sections
// they do not know.
std::string SigrokTriggerSection(const TriggerNote& note);

}  // namespace nkm::capture
