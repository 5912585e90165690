// A write to a pipe whose reader went away raises SIGPIPE on the writing
// thread, which ends a program that left it at its default before the write
// can fail with EPIPE. While a session writes on the caller's thread, the
// signal is held there, and one the session's own writes raised is taken
// before the caller's mask comes back: the session ends as output closed and
// the program goes on, as a filter's reader leaving should end it.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace nkm::capture_api {

class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    held_ = ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
    // One that was pending before, or a mask that held it already, is the
    // caller's: left as it is.
    take_raised_ = held_ && !was_pending && sigismember(&before_, SIGPIPE) != 1;
  }
  ~PipeSignalHeld() {
    if (!held_) return;
    sigset_t pending;
    if (take_raised_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t before_;
  bool held_ = false;
  bool take_raised_ = false;
};

}  // namespace nkm::capture_api
