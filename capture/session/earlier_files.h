// Numbered files that an earlier capture to the same name left: a new capture
// writes over those its numbers reach and leaves the rest, so the folder
// would mix two runs without a word. The session says so in a notice at the
// start and removes none of them, since they may be the only copy of an
// earlier run.
#pragma once

#include <string>

namespace nkm::session {

// The line that names the numbered files of `path` there now, or empty.
std::string EarlierFilesNote(const std::string& path);

}  // namespace nkm::session
