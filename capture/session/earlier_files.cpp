/*
 * Builds the one-line notice about numbered files already beside an output path, or an empty
 * string when there are none.
 */
#include "earlier_files.h"

#include "numbered_path.h"

namespace nkm::session {

std::string EarlierFilesNote(const std::string& path) {
  const std::vector<uint64_t> numbers = capture::NumberedFilesThere(path);
  if (numbers.empty()) return "";
  // The range in the notice relies on the numbers coming in ascending order, as only the front and
  // back are named and gaps between them go unsaid.
  const std::string first = capture::NumberedPath(path, numbers.front());
  const std::string which = numbers.size() == 1
                                ? first + ", a numbered file of an earlier capture, is there"
                                : std::to_string(numbers.size()) +
                                      " numbered files of an earlier capture are there, " + first +
                                      " to " + capture::NumberedPath(path, numbers.back());
  return which +
         "; this capture writes over those its numbers reach and leaves the others as they are";
}

}  // namespace nkm::session
