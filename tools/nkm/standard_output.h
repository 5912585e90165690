// What nkm prints on standard output, written at once and checked: a full
// disk or a closed device fails the command with one line naming standard
// output, and a reader that goes away (nkm port --every 100 | head -1) ends it
// quietly, as a filter ends.
#pragma once

#include <string>
#include <string_view>

namespace nkm::tool {

// Writes all of `text` to standard output. Throws a ToolError: exit 3 and the
// line "writing standard output: REASON" on a write error, or
// kExitOutputClosed and no line when the reader has gone.
void WriteOut(std::string_view text);

// Closes standard output, so that an error the system reports only then
// still fails the command. Nothing of nkm writes through std::cout, whose
// errors would come too late to name. Returns the error line, or empty.
std::string CloseStandardOutput();

}  // namespace nkm::tool
