// Accepts clients on one address and keeps their connections until they end
// or the server stops.
#pragma once

// A standard header before Asio's: Asio picks its aligned allocation from the
// standard library's configuration, and every file must pick the same.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "net/allow_list.h"
#include "net/allow_list_log.h"
#include "net/connection.h"
#include "net/limits.h"
#include "sim/simulation.h"

namespace nkm::server {

// Any number of threads may run the io_context: each connection has a strand
// of its own, and the list of connections a lock.
class Server {
 public:
  // Throws std::system_error when the address cannot be bound.
  Server(asio::io_context& io, Simulation& simulation, const asio::ip::tcp::endpoint& endpoint,
         const ConnectionLimits& limits = {});

  asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  // Before Start only.
  void set_frame_hook(FrameHook hook) { shared_.frame_hook = std::move(hook); }
  // Before Start only. Without one every client that reaches the address is
  // taken: right for loopback, which only this host reaches.
  void set_allow_list(AllowList allowed) { allowed_ = std::move(allowed); }
  void Start();
  // Stops accepting and ends every connection. From the io_context's only
  // thread, or once no thread runs it.
  void Stop();

 private:
  struct Peer {
    std::size_t open = 0;
    std::size_t refused = 0;  // since the cap was last reached
  };
  struct Accepted {
    std::shared_ptr<Connection> connection;
    asio::ip::address address;
  };

  void Accept();
  void OnAccepted(asio::ip::tcp::socket socket, Connection::Strand strand);
  void AcceptFailed(const std::error_code& error);
  void Closed(Connection* connection);
  void LogStreamHigh();
  void WatchFreedBlocks();

  asio::io_context& io_;
  Simulation& simulation_;
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_;
  asio::steady_timer trim_timer_;
  ConnectionShared shared_;
  std::optional<AllowList> allowed_;
  uint64_t next_client_ = 1;
  bool stopped_ = false;
  std::atomic<std::size_t> logged_stream_high_{0};  // the most stream bytes a log line named
  std::mutex connections_mutex_;                    // connections_, peers_ and refused_log_
  std::unordered_map<Connection*, Accepted> connections_;
  std::map<asio::ip::address, Peer> peers_;
  AllowListLog refused_log_;
  // While accept fails (out of descriptors): how often, since when last told.
  uint64_t accept_failures_ = 0;
  std::string accept_error_;
  std::chrono::steady_clock::time_point accept_failure_logged_;
};

}  // namespace nkm::server
