#include "stop_signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace nkm::tool {

namespace {

std::atomic<int> stop_signal{0};
std::atomic<NKMC_Session*> stopped_session{nullptr};
// Never freed: a handler may be writing the old line while a new one is set.
std::atomic<const std::string*> second_signal_note{nullptr};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
static_assert(std::atomic<NKMC_Session*>::is_always_lock_free, "read in a signal handler");
static_assert(std::atomic<const std::string*>::is_always_lock_free, "read in a signal handler");

void OnStopSignal(int signal_number) {
  int none = 0;
  if (stop_signal.compare_exchange_strong(none, signal_number)) {
    // The session's stop is async-signal-safe; its thread finishes the files.
    // The libraries' threads block these signals, so the handler runs on the
    // main thread, which clears the session here before it frees it.
    if (NKMC_Session* session = stopped_session.load()) NKMC_Stop(session, signal_number);
    return;
  }
  // A second signal while the first stop is under way (a dead server answers
  // the stream's stop only after its time-out) ends nkm at once, as asked.
  if (const std::string* note = second_signal_note.load()) {
    // write(2) is safe in a handler; a failed note changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, note->data(), note->size());
  }
  // A zip entry being written goes into the file whole, with its directory.
  if (NKMC_EndAfterWrites(signal_number) != 0) return;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // A write or a wait that a signal interrupts goes on; the command looks at
  // the flag at its next step.
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal_number, &action, nullptr);
  }
  // A reader that goes away (nkm stream -o - | head) is a write error, not a death.
  signal(SIGPIPE, SIG_IGN);
}

const char* StopSignalName(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGINT";
  }
}

void SetSecondSignalNote(const std::string& line) {
  second_signal_note.store(
      new std::string(line + "\n"));  // NOLINT(cppcoreguidelines-owning-memory)
}

void SetStoppedSession(NKMC_Session* session) {
  stopped_session.store(session);
}

int StopSignal() {
  return stop_signal.load(std::memory_order_relaxed);
}

}  // namespace nkm::tool
