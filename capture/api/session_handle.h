// What an NKMC_Session is: the settings gathered before the start, the
// session that records, its thread, and the state that orders the calls.
// Only NKMC_Stop reads it from a signal handler, and it touches the atomics
// alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "nkmcapture.h"
#include "session.h"
#include "session_settings.h"

enum class HandleState { kNew, kStarting, kRecording, kEnded };

struct NKMC_Session {
  nkm::session::Settings settings;
  nkm::session::Callbacks callbacks;
  std::unique_ptr<nkm::session::Session> session;
  bool fed = false;  // begun with NKMC_Begin

  // A stop is one store that a signal handler can make: the signal, 0 for
  // none, or kNoStop; `recording` says whether a stop is taken now.
  static constexpr int32_t kNoStop = -1;
  std::atomic<int32_t> stop{kNoStop};
  std::atomic<bool> recording{false};
  static_assert(std::atomic<int32_t>::is_always_lock_free);
  static_assert(std::atomic<bool>::is_always_lock_free);

  mutable std::mutex mutex;  // guards what follows
  std::condition_variable changed;
  HandleState state = HandleState::kNew;
  int32_t result = NKMC_OK;
  bool start_failed = false;  // the settings, the files or the module refused the start
  std::string error;          // of a refused setting, or of the session's end
  std::thread thread;
};

namespace nkm::capture_api {

// Settings are taken before the start only.
int32_t CheckNew(NKMC_Session* session);

// The session's error text, under its lock.
void SetError(NKMC_Session* session, int32_t result, const std::string& text);

}  // namespace nkm::capture_api
