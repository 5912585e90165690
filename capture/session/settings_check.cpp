#include "settings_check.h"

#include <cmath>

#include "output_target.h"
#include "session_error.h"

namespace nkm::session {

namespace {

// As the packet of one module may be.
constexpr uint64_t kMaxPacketWords = uint64_t{1} << 24;
// As the words before and after one module's trigger word may be.
constexpr uint64_t kMaxWindowWords = uint64_t{1} << 24;

[[noreturn]] void Refuse(const std::string& reason) {
  throw SessionError(NKMC_ERR_USAGE, reason);
}

// Numbered files or a file beside standard output or a device would land in
// the device's folder, /dev/null-0001.raw.
bool NamesAFile(const std::string& path) {
  return !path.empty() && !capture::IsStreamOrDevice(path);
}

bool Splits(const Settings& settings) {
  return settings.split_words > 0 || settings.split_seconds > 0;
}

}  // namespace

std::string FileAnEventNeedsAName() {
  return "a triggered " + capture::FormatNamesText([](const capture::Format& format) {
           return format.events == capture::EventFiles::kFileAnEvent;
         }) +
         " capture of other than one event writes a file an event: it needs a file name, not - "
         "or a device";
}

capture::Format FormatOf(const Settings& settings) {
  return settings.format ? *settings.format : capture::FormatOfPath(settings.output);
}

void CheckSettings(const Settings& settings, bool fed) {
  if (!settings.added.empty()) {
    if (fed) Refuse("words fed are of one module: modules in step are recorded from the crate");
    bool source_found = settings.mark_source == 0 || settings.mark_source == settings.slot;
    for (const AddedModule& added : settings.added) {
      source_found = source_found || settings.mark_source == added.slot;
    }
    // Each module's packet has a stretch of the session's buffers of its own.
    if (static_cast<uint64_t>(settings.packet) * (settings.added.size() + 1) > kMaxPacketWords) {
      Refuse("packets of all the modules together hold at most " + std::to_string(kMaxPacketWords) +
             " words: smaller packets");
    }
    // As one module's windows may hold, so that the windows kept are bounded
    // by the same memory however many modules there are.
    if (settings.trigger &&
        (settings.trigger->pre + settings.trigger->post) * (settings.added.size() + 1) >
            kMaxWindowWords) {
      Refuse("the windows of all the modules together hold at most " +
             std::to_string(kMaxWindowWords) + " words before and after the trigger word");
    }
    if (!source_found) {
      Refuse("the mark source, slot " + std::to_string(settings.mark_source) +
             ", is none of the modules recorded");
    }
  }
  if (fed && settings.rate <= 0) Refuse("words fed need their rate, which the files record");
  const int lengths =
      (settings.words ? 1 : 0) + (settings.seconds ? 1 : 0) + (settings.continuous ? 1 : 0);
  if (lengths > 1) Refuse("one length only: a number of words, of seconds, or until stopped");
  if (settings.split_words > 0 && settings.split_seconds > 0) {
    Refuse("numbered files of a number of words or of seconds, not both");
  }
  if (Splits(settings) && !NamesAFile(settings.output)) {
    Refuse("numbered files need a file name, not - or a device");
  }
  if (Splits(settings) && settings.trigger) {
    Refuse("numbered files do not go with a trigger: each event is a file of its own");
  }
  if (settings.keep > 0 && !Splits(settings)) {
    Refuse("keeping the newest files needs numbered files");
  }
  const capture::Format format = FormatOf(settings);
  if (settings.gtkw && (!format.gtkw_save_file || !NamesAFile(settings.output))) {
    Refuse("a GTKWave save file needs a " +
           capture::FormatNamesText([](const capture::Format& f) { return f.gtkw_save_file; }) +
           " file with a name, not - or a device");
  }
  if (settings.compression && format.name != "h5") {
    Refuse("a compression is for h5 capture files only");
  }
  if (settings.trigger && settings.trigger->repeat != 1 &&
      format.events == capture::EventFiles::kFileAnEvent && !settings.output.empty() &&
      !NamesAFile(settings.output)) {
    Refuse(FileAnEventNeedsAName());
  }
}

uint64_t SplitWords(const Settings& settings, double rate) {
  if (settings.split_words > 0) return settings.split_words;
  if (settings.split_seconds <= 0) return 0;
  // Seconds of stream time, counted in words at the module's rate, so that a
  // boundary falls between two words and no word is lost or doubled there.
  const long long words = std::llround(settings.split_seconds * rate);
  if (words < 1) Refuse("numbered files of that many seconds hold no word at this rate");
  return static_cast<uint64_t>(words);
}

}  // namespace nkm::session
