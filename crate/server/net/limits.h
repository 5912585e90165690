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
};

}  // namespace nkm::server
