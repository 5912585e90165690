// The name of one of several files made from one capture path: a number
// before the extension, NAME-0001.ext, so that the files sort in the order
// they were written and keep the extension that names their format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nkm::capture {

// "run.sr", 7 -> "run-0007.sr"; "dir.d/run", 12 -> "dir.d/run-0012". Four
// digits at least; numbers past 9999 take as many as they need.
std::string NumberedPath(const std::string& path, uint64_t number);

// The numbers of the files NumberedPath gives for `path` that are in its
// folder now, in order: those of an earlier capture to the same name. None
// when the folder cannot be read.
std::vector<uint64_t> NumberedFilesThere(const std::string& path);

}  // namespace nkm::capture
