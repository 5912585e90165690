// One io_context for every input of a server fuzz target: making one costs
// descriptors and services each time. What an input leaves behind (the
// cancelled timers of its simulation) runs at its end, and every such handler
// returns at once on its cancellation, so no input sees another's.
#pragma once

#include <asio/io_context.hpp>

namespace nkm::fuzz {

inline asio::io_context& SharedIo() {
  static asio::io_context io;
  return io;
}

// Runs what is ready, the leftovers of an input among it.
inline void PollSharedIo() {
  asio::io_context& io = SharedIo();
  io.restart();
  io.poll();
}

}  // namespace nkm::fuzz
