#include "uncut_writes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

namespace nkm::capture {
namespace {

// What a command's handler does with a signal that ends it.
void EndUnlessWriting(int signal_number) {
  if (EndAfterUncutWrites(signal_number)) return;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

struct ChildEnd {
  std::string written;  // what the child wrote to its pipe
  int status = 0;
};

// A child that takes SIGTERM on another thread, in a group of writes or not,
// then writes "w" (in the group, if any) and "x" after it.
ChildEnd RunChild(bool in_group) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_ends[0]);
    ::signal(SIGTERM, EndUnlessWriting);
    {
      const auto group = in_group ? std::optional<UncutWrites>(std::in_place) : std::nullopt;
      // The signal lands on a thread that is not writing, as the library's
      // receive thread or a deflating worker would take it.
      std::thread([] { ::raise(SIGTERM); }).join();
      [[maybe_unused]] const ssize_t w = ::write(pipe_ends[1], "w", 1);
    }
    [[maybe_unused]] const ssize_t x = ::write(pipe_ends[1], "x", 1);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  ChildEnd end;
  char byte = 0;
  while (::read(pipe_ends[0], &byte, 1) == 1) end.written += byte;
  ::close(pipe_ends[0]);
  ::waitpid(pid, &end.status, 0);
  return end;
}

TEST(UncutWrites, ASignalThatEndsTheProcessWaitsForTheGroupOfWritesToEnd) {
  const ChildEnd end = RunChild(true);
  EXPECT_EQ(end.written, "w") << "the group's write is made, nothing after it";
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGTERM) << end.status;
}

TEST(UncutWrites, OutsideAGroupTheSignalEndsTheProcessAtOnce) {
  const ChildEnd end = RunChild(false);
  EXPECT_EQ(end.written, "");
  EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGTERM) << end.status;
}

}  // namespace
}  // namespace nkm::capture
