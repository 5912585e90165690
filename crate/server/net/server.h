// Accepts clients on one address and keeps their connections until they end
// or the server stops.
#pragma once

// A standard header before Asio's: Asio picks its aligned allocation from the
// standard library's configuration, and every file must pick the same.
#include <memory>
#include <unordered_map>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "net/connection.h"
#include "sim/simulation.h"

namespace nkm::server {

class Server {
 public:
  // Throws std::system_error when the address cannot be bound.
  Server(asio::io_context& io, Simulation& simulation, const asio::ip::tcp::endpoint& endpoint);

  asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  void Start();
  // Stops accepting and ends every connection.
  void Stop();

 private:
  void Accept();

  Simulation& simulation_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  uint64_t next_client_ = 1;
  bool stopped_ = false;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
};

}  // namespace nkm::server
