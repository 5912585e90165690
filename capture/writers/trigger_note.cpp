/*
 * Puts the same trigger note into two forms: a sentence that gains a clause for each side that
 * fell short, and key=value lines that state both shortfalls every time, as yes or no.
 */
#include "trigger_note.h"

namespace nkm::capture {

std::string TriggerNoteText(const TriggerNote& note) {
  std::string text = "trigger " + note.condition + " at word " + std::to_string(note.index) +
                     " of this file (word " + std::to_string(note.stream_word) +
                     " of the stream), " + std::to_string(note.before) + " words before it, " +
                     std::to_string(note.after) + " after";
  if (note.pre_short) text += "; the stream had no more words before it";
  if (note.post_short) text += "; the stream ended before the rest after it";
  return text;
}

std::string SigrokTriggerSection(const TriggerNote& note) {
  // The leading newline starts the section's header on a line of its own.
  return "\n[trigger]\ncondition=" + note.condition + "\nsample=" + std::to_string(note.index) +
         "\nstream word=" + std::to_string(note.stream_word) +
         "\npre short=" + (note.pre_short ? "yes" : "no") +
         "\npost short=" + (note.post_short ? "yes" : "no") + "\n";
}

}  // namespace nkm::capture
