// The session's own thread takes none of the process's asynchronous signals:
// SIGINT, SIGTERM and the rest go to the program's threads, whose handlers
// expect them there (and call NKMC_Stop). A signal that landed on the
// session's thread would run the program's handler at a moment it never
// plans for, and a sanitizer holds one that lands on a thread blocked in a
// call it does not watch until that thread wakes.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace nkm::capture_api {

template <class Function>
std::thread QuietThread(Function&& function) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  // The new thread inherits the mask in force when it is made.
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &all, &before) == 0;
  std::thread thread(std::forward<Function>(function));
  if (masked) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return thread;
}

}  // namespace nkm::capture_api
