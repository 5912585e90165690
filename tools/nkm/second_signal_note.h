// What a second signal, which ends nkm at once, leaves of a capture file: the
// line it writes before nkm ends, set before the stream starts.
#pragma once

#include <string>

#include "commands.h"

namespace nkm::tool {

// The line for a plain (untriggered) capture to `options.output`.
std::string SecondSignalNote(const StreamOptions& options);

}  // namespace nkm::tool
