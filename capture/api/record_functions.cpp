// Recording: on the caller's thread, on the session's own, or of words fed;
// the stop; the release.
#include <chrono>
#include <new>
#include <span>
#include <system_error>

#include "abi_guard.h"
#include "pipe_signal_held.h"
#include "quiet_thread.h"
#include "session_handle.h"
#include "uncut_writes.h"

using nkm::capture_api::Guarded;
using nkm::capture_api::SetError;

namespace {

// A new session becomes one that starts, or NKMC_ERR_STATE says why not.
int32_t Claim(NKMC_Session* session, bool fed) {
  // The check and the move to kStarting happen under one lock, so of two threads starting the same
  // session only one gets it.
  const std::lock_guard lock(session->mutex);
  if (session->state != HandleState::kNew) return NKMC_ERR_STATE;
  // True when both hold or neither does: words to feed with a module set, or a recording with
  // none. The state stays kNew, so the session can still be started the other way.
  if (fed == (session->settings.module != nullptr)) {
    session->error = fed ? "a session with a module records the module: it takes no words fed"
                         : "a session records a module only when given one, else words fed";
    return NKMC_ERR_STATE;
  }
  // Built before the state changes: if this throws, the session is still kNew and can be claimed
  // again.
  session->session =
      std::make_unique<nkm::session::Session>(session->settings, session->callbacks, session->stop);
  session->fed = fed;
  session->state = HandleState::kStarting;
  return NKMC_OK;
}

void MoveTo(NKMC_Session* session, HandleState state, int32_t result, const std::string& error) {
  // A copy of the end state that NKMC_Stop can read in a signal handler, where taking the mutex
  // could deadlock.
  if (state == HandleState::kEnded) session->ended.store(true);
  {
    const std::lock_guard lock(session->mutex);
    session->state = state;
    session->result = result;
    // A step that went well passes an empty text, which leaves an earlier error readable.
    if (!error.empty()) session->error = error;
  }
  session->changed.notify_all();
}

// Runs a step of the session; what it throws becomes the result and the error text.
template <class Step>
int32_t Try(Step&& step, std::string& error) {
  try {
    step();
    return NKMC_OK;
  } catch (const nkm::session::SessionError& failure) {
    error = failure.what();
    return failure.result();
  } catch (const std::bad_alloc&) {
    // This handler has to stand before the one for std::exception, the base of bad_alloc, or lack
    // of memory would be reported as a failed write.
    error = "out of memory";
    return NKMC_ERR_NO_MEMORY;
  } catch (const std::exception& failure) {
    error = failure.what();
    return NKMC_ERR_WRITE;
  }
}

int32_t StartRecording(NKMC_Session* session) {
  std::string error;
  nkm::session::Session& recording = *session->session;
  const int32_t started = Try(
      [&] {
        recording.Prepare();
        recording.StartStream();
      },
      error);
  if (started != NKMC_OK) {
    const std::lock_guard lock(session->mutex);
    // Set before MoveTo wakes NKMC_Start. Both a failed start and a very short recording are in
    // kEnded by the time it looks, and this flag alone tells them apart.
    session->start_failed = true;
  }
  MoveTo(session, started == NKMC_OK ? HandleState::kRecording : HandleState::kEnded, started,
         error);
  return started;
}

// Records to the end; the files are finished however it ends.
int32_t RecordToEnd(NKMC_Session* session) {
  nkm::session::Session& recording = *session->session;
  std::string error;
  int32_t result = Try([&] { recording.Record(); }, error);
  const int32_t finished = Try([&] { recording.Finish(); }, error);
  // The first failure wins: what Record threw, then what Finish threw, and only when neither did,
  // the result the session itself holds.
  if (result == NKMC_OK) result = finished;
  if (result == NKMC_OK) result = recording.result();
  MoveTo(session, HandleState::kEnded, result, error);
  return result;
}

}  // namespace

extern "C" {

int32_t NKMC_Run(NKMC_Session* Session) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  // Made outside Guarded so that the signal is held from before the start until the last file is
  // finished.
  const nkm::capture_api::PipeSignalHeld held;
  return Guarded([&]() -> int32_t {
    if (const int32_t claimed = Claim(Session, false); claimed != NKMC_OK) return claimed;
    if (const int32_t started = StartRecording(Session); started != NKMC_OK) return started;
    return RecordToEnd(Session);
  });
}

int32_t NKMC_Start(NKMC_Session* Session) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  return Guarded([&]() -> int32_t {
    if (const int32_t claimed = Claim(Session, false); claimed != NKMC_OK) return claimed;
    try {
      // No PipeSignalHeld is needed here: the new thread inherits a mask that blocks SIGPIPE with
      // the rest.
      Session->thread = nkm::capture_api::QuietThread([Session] {
        if (StartRecording(Session) == NKMC_OK) RecordToEnd(Session);
      });
    } catch (const std::system_error&) {
      // Claim has already left the state at kStarting, and with no thread to move it on, a caller
      // in NKMC_Wait would never wake.
      MoveTo(Session, HandleState::kEnded, NKMC_ERR_NO_MEMORY, "no thread for the session");
      return NKMC_ERR_NO_MEMORY;
    }
    std::unique_lock lock(Session->mutex);
    // Returns once the thread knows whether the stream started, so a failure to open or prepare is
    // reported here and not first by NKMC_Wait.
    Session->changed.wait(lock, [&] { return Session->state != HandleState::kStarting; });
    const bool failed = Session->start_failed;
    // A recording that started and has already ended still counts as a good start; how it ended is
    // for NKMC_Wait to tell.
    const int32_t result = failed ? Session->result : NKMC_OK;
    lock.unlock();
    // After a failed start the thread has nothing left to do but return. Joined here, it is no
    // longer joinable when NKMC_Free looks.
    if (failed) Session->thread.join();
    return result;
  });
}

int32_t NKMC_Wait(NKMC_Session* Session, int32_t TimeoutMs) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  return Guarded([&]() -> int32_t {
    std::unique_lock lock(Session->mutex);
    // A fed session has no thread of its own that would end it: it ends when the caller calls
    // NKMC_End.
    if (Session->state == HandleState::kNew || Session->fed) return NKMC_ERR_STATE;
    const auto ended = [&] { return Session->state == HandleState::kEnded; };
    // A negative timeout waits without limit; 0 looks at the state once and returns NKMC_RUNNING
    // if the session goes on.
    if (TimeoutMs < 0) {
      Session->changed.wait(lock, ended);
    } else if (!Session->changed.wait_for(lock, std::chrono::milliseconds(TimeoutMs), ended)) {
      return NKMC_RUNNING;
    }
    return Session->result;
  });
}

int32_t NKMC_Stop(NKMC_Session* Session, int32_t Signal) {
  // One load and one store of lock-free atomics: safe in a signal handler.
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  if (Signal < 0) return NKMC_ERR_BAD_ARGUMENT;
  if (Session->ended.load()) return NKMC_ERR_STATE;
  Session->stop.store(Signal);
  return NKMC_OK;
}

int32_t NKMC_EndAfterWrites(int32_t Signal) {
  return nkm::capture::EndAfterUncutWrites(Signal) ? 1 : 0;
}

int32_t NKMC_Begin(NKMC_Session* Session) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  const nkm::capture_api::PipeSignalHeld held;
  return Guarded([&]() -> int32_t {
    if (const int32_t claimed = Claim(Session, true); claimed != NKMC_OK) return claimed;
    std::string error;
    const int32_t begun = Try([&] { Session->session->Begin(); }, error);
    MoveTo(Session, begun == NKMC_OK ? HandleState::kRecording : HandleState::kEnded, begun, error);
    return begun;
  });
}

}  // extern "C"

namespace {

// A session being fed: NKMC_OK, or why it takes no words.
int32_t CheckFed(NKMC_Session* session) {
  if (session == nullptr) return NKMC_ERR_BAD_SESSION;
  const std::lock_guard lock(session->mutex);
  // The lock is released on return, so the feeding that follows runs without it.
  return session->fed && session->state == HandleState::kRecording ? NKMC_OK : NKMC_ERR_STATE;
}

}  // namespace

extern "C" {

int32_t NKMC_Feed(NKMC_Session* Session, const uint32_t* Data, const uint32_t* Marks,
                  size_t Count) {
  if (const int32_t checked = CheckFed(Session); checked != NKMC_OK) return checked;
  if (Count > 0 && (Data == nullptr || Marks == nullptr)) return NKMC_ERR_BAD_ARGUMENT;
  const nkm::capture_api::PipeSignalHeld held;
  return Guarded([&]() -> int32_t {
    // An empty feed succeeds without reaching the session, so null pointers are accepted with it.
    if (Count == 0) return NKMC_OK;
    return Session->session->Feed(std::span(Data, Count), std::span(Marks, Count));
  });
}

int32_t NKMC_FeedFault(NKMC_Session* Session, uint64_t LostWords, int32_t WordBad) {
  if (const int32_t checked = CheckFed(Session); checked != NKMC_OK) return checked;
  return Guarded([&]() -> int32_t {
    Session->session->FeedFault(LostWords, WordBad != 0);
    return NKMC_OK;
  });
}

int32_t NKMC_End(NKMC_Session* Session) {
  if (const int32_t checked = CheckFed(Session); checked != NKMC_OK) return checked;
  const nkm::capture_api::PipeSignalHeld held;
  return Guarded([&]() -> int32_t {
    std::string error;
    int32_t result = Try([&] { Session->session->End(); }, error);
    // End can return normally for a session that still failed, so its own result is asked for
    // before the state becomes kEnded.
    if (result == NKMC_OK) result = Session->session->result();
    MoveTo(Session, HandleState::kEnded, result, error);
    return result;
  });
}

void NKMC_Free(NKMC_Session* Session) {
  if (Session == nullptr) return;
  // NKMC_Wait does not join, so even an ended recording can have a joinable thread here. It must
  // be joined before the delete, since destroying a joinable std::thread terminates the program.
  if (Session->thread.joinable()) {
    Session->stop.store(0);
    Session->thread.join();
  } else if (CheckFed(Session) == NKMC_OK) {
    // A session still being fed is ended first, so that its output is finished even when the
    // caller never called NKMC_End.
    NKMC_End(Session);
  }
  delete Session;
}

}  // extern "C"
