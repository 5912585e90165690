#include "uncut_writes.h"

#include <signal.h>

#include <atomic>

namespace nkm::capture {

namespace {

std::atomic<int> groups_running{0};
std::atomic<int> pending_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

}  // namespace

UncutWrites::UncutWrites() {
  groups_running.fetch_add(1);
}

UncutWrites::~UncutWrites() {
  if (groups_running.fetch_sub(1) != 1) return;
  // The handler stores the signal before it looks at the count, so a signal
  // that came while this group ran is seen here or ends the process there.
  if (const int signal_number = pending_signal.exchange(0); signal_number != 0) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  }
}

bool EndAfterUncutWrites(int signal_number) {
  pending_signal.store(signal_number);
  return groups_running.load() > 0;
}

}  // namespace nkm::capture
