// A thread the libraries start for themselves takes none of the process's
// asynchronous signals: SIGINT, SIGTERM and the rest go to the program's own
// threads, whose handlers expect them there. A library thread that took one
// would run the program's handler at a moment the program never plans for,
// and a sanitizer holds a signal that lands on a thread blocked in a call it
// does not watch until that thread wakes.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace nkm::client {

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

}  // namespace nkm::client
