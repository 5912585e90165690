// What a client may hold of the server, and how long it may take over its
// greeting and over each frame. Defaults are the server's; tests shorten them
// through the server's options.
#pragma once

#include <chrono>
#include <cstddef>

namespace nkm::server {

struct ConnectionLimits {
  // A connection that has not said Hello by then is closed: an idle socket
  // otherwise holds a descriptor for ever.
  std::chrono::milliseconds hello_timeout{10000};
  // A frame once started must be complete by then, so that no client pins
  // the memory of a frame it never finishes.
  std::chrono::milliseconds frame_timeout{5000};
  // Unfinished frames of all connections together; the connection whose
  // bytes would pass it is closed.
  std::size_t max_buffered_bytes = std::size_t{64} << 20;
  // Open connections from one address; more are closed as soon as accepted.
  // Room for the load runs (thousands of loopback clients) and still well
  // below the descriptor limit the server raises itself to.
  std::size_t max_connections_per_peer = 4096;
  // Stream blocks all connections together may hold, queued for clients that
  // have not read them yet or kept for reuse. Each stream may queue a fifth
  // of a second of itself (32 MB at 20 M words/s), so a few hundred streams
  // whose clients stop reading would otherwise take any host's memory and
  // get the server killed. Past it a stream whose client reads keeps what its
  // rate needs (net/stream_budget.h), and the streams holding more than their
  // share of the rest (it divided by the other streams running) drop their
  // own blocks: 512 MiB holds 16 full-rate queues at once and leaves room on
  // a host of 2 GB for the server's own memory, the kernel's socket buffers
  // and the clients.
  std::size_t max_stream_bytes = std::size_t{512} << 20;
};

}  // namespace nkm::server
