// The rules settings keep together, checked before anything is opened: each
// broken one a usage error with a line that says what to change.
#pragma once

#include <string>

#include "capture_writer.h"
#include "session_settings.h"

namespace nkm::session {

// The format the settings ask for, or the one the output's extension names,
// raw when none fits.
capture::Format FormatOf(const Settings& settings);

// Why a triggered capture of other than one event, in a format that writes
// a file an event, cannot go to standard output or a device.
std::string FileAnEventNeedsAName();

// Throws a SessionError (NKMC_ERR_USAGE) for settings that cannot work
// together; `fed` for a session whose caller feeds the words.
void CheckSettings(const Settings& settings, bool fed);

// The words of each numbered file at `rate`, 0 without a split; throws a
// usage error for seconds that give files of no word.
uint64_t SplitWords(const Settings& settings, double rate);

}  // namespace nkm::session
