/*
 * Puts one sentence together from three facts in the options: where the capture goes, whether it
 * is split into several files, and whether it is an sr file. Nothing on disk is looked at.
 */
#include "second_signal_note.h"

#include <algorithm>
#include <cctype>

namespace nkm::tool {

namespace {

// Whether the library writes an sr file: the format named, else the file
// name's extension picks it.
bool IsSigrok(const StreamOptions& options) {
  if (options.format) return *options.format == "sr";
  const std::string& path = options.output;
  const std::size_t dot = path.rfind('.');
  // A dot counts only in the last part of the path: "run.d/capture" has no extension, while
  // "out/run.SR" is an sr file.
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == "sr";
}

}  // namespace

std::string SecondSignalNote(const StreamOptions& options) {
  const std::string& path = options.output;
  const bool split = options.split_words || options.split_seconds;
  const std::string named = path == "-" ? std::string("standard output") : "'" + path + "'";
  // With a split, the ending added below speaks of the last file alone, so this text stops at "the
  // last".
  std::string kept = split ? "the files of " + named + " written so far are kept; the last" : named;
  if (IsSigrok(options)) {
    kept += path == "-" ? " is cut off short of its zip directory, which nkm repair gives it"
                        : " keeps every entry of samples written and opens";
  } else {
    kept += " keeps what was written";
  }
  return "nkm: a second signal ended nkm at once; " + kept + "; no temporary file is left";
}

}  // namespace nkm::tool
