// Groups of writes that a signal ending the process must not cut in two: a
// zip entry and the directory written after it, without which the file
// opens no more. SIGINT and SIGTERM reach whichever thread of the process
// does not block them (the library's receive thread, a deflating worker), so
// holding them off on the writing thread alone does not do. A handler that
// would end the process asks EndAfterUncutWrites first; while a group runs,
// the group's end ends the process by that signal instead.
#pragma once

namespace nkm::capture {

class UncutWrites {
 public:
  UncutWrites();
  ~UncutWrites();
  UncutWrites(const UncutWrites&) = delete;
  UncutWrites& operator=(const UncutWrites&) = delete;
};

// For a signal handler about to end the process by `signal_number`: true when
// a group of writes runs, whose end then ends the process by that signal.
// Safe in a signal handler.
bool EndAfterUncutWrites(int signal_number);

}  // namespace nkm::capture
