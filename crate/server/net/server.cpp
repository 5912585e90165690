#include "net/server.h"

#include <chrono>

#include "net/block_heap.h"
#include "nkm/wire/silent_peer.h"

namespace nkm::server {

namespace {

// A failed accept waits this long instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// While accept keeps failing, its count is logged at most this often.
constexpr auto kAcceptFailureLogInterval = std::chrono::seconds(60);
// How often the stream blocks and the unfinished frames held are compared
// with their peaks, and by how much either must have fallen since for the
// heap to be trimmed: memory comes back within seconds of the clients leaving,
// and a steady load costs no walk of the heap. Both come from the one heap,
// which is not trimmed as it frees.
constexpr auto kTrimInterval = std::chrono::seconds(1);
constexpr std::size_t kTrimAfterFreeing = std::size_t{16} << 20;

// As the socket names it: an IPv4 client on a dual-stack socket IPv4-mapped.
asio::ip::address SocketPeerAddress(const asio::ip::tcp::socket& socket) {
  std::error_code error;
  const auto peer = socket.remote_endpoint(error);
  if (error) return {};
  return peer.address();
}

// As the log and the per-address count name it: IPv4 as IPv4.
asio::ip::address PeerAddress(asio::ip::address address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

Server::Server(asio::io_context& io, Simulation& simulation,
               const asio::ip::tcp::endpoint& endpoint, const ConnectionLimits& limits)
    : io_(io), simulation_(simulation), acceptor_(io), retry_timer_(io), trim_timer_(io) {
  shared_.limits = limits;
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

void Server::Start() {
  Accept();
  WatchFreedBlocks();
}

void Server::WatchFreedBlocks() {
  trim_timer_.expires_after(kTrimInterval);
  trim_timer_.async_wait([this](const std::error_code& error) {
    if (error || stopped_) return;
    const std::size_t blocks = shared_.stream_bytes.load(std::memory_order_relaxed);
    const std::size_t blocks_peak =
        shared_.stream_bytes_peak.exchange(blocks, std::memory_order_relaxed);
    const std::size_t frames = shared_.buffered_bytes.load(std::memory_order_relaxed);
    const std::size_t frames_peak =
        shared_.buffered_bytes_peak.exchange(frames, std::memory_order_relaxed);
    LogStreamHigh();
    if (blocks_peak > blocks + kTrimAfterFreeing || frames_peak > frames + kTrimAfterFreeing) {
      ReturnFreeHeap();
    }
    WatchFreedBlocks();
  });
}

void Server::Accept() {
  // The new socket is created on this strand and the connection gets the same one, so its handlers
  // run one at a time while other connections use other threads.
  Connection::Strand strand = asio::make_strand(io_);
  acceptor_.async_accept(strand, [this, strand](const std::error_code& error, auto socket) {
    if (stopped_) return;
    if (error) {
      AcceptFailed(error);
      retry_timer_.expires_after(kAcceptRetry);
      retry_timer_.async_wait([this](const std::error_code& timer_error) {
        if (!timer_error && !stopped_) Accept();
      });
      return;
    }
    if (accept_failures_ > 0) {
      simulation_.log().Line("accept working again after " + std::to_string(accept_failures_) +
                             " failures (" + accept_error_ + ")");
      accept_failures_ = 0;
    }
    try {
      OnAccepted(asio::ip::tcp::socket(std::move(socket)), strand);
    } catch (const std::exception& e) {
      // Out of memory for one more client: the others go on.
      simulation_.log().Line(std::string("accept: a new client not served: ") + e.what());
    }
    Accept();
  });
}

void Server::AcceptFailed(const std::error_code& error) {
  const auto now = std::chrono::steady_clock::now();
  // With a retry every 100 ms, about 600 failures fall between two log lines. The text of the
  // first one is kept for the whole run of failures.
  ++accept_failures_;
  if (accept_failures_ == 1) {
    accept_error_ = error.message();
    accept_failure_logged_ = now;
    simulation_.log().Line("accept failing: " + accept_error_);
  } else if (now - accept_failure_logged_ >= kAcceptFailureLogInterval) {
    accept_failure_logged_ = now;
    simulation_.log().Line("accept failing: " + accept_error_ + " (" +
                           std::to_string(accept_failures_) + " times)");
  }
}

void Server::OnAccepted(asio::ip::tcp::socket socket, Connection::Strand strand) {
  const asio::ip::address socket_address = SocketPeerAddress(socket);
  const asio::ip::address address = PeerAddress(socket_address);
  std::unique_lock lock(connections_mutex_);
  if (allowed_ && !allowed_->Allows(socket_address)) {
    for (const std::string& line : refused_log_.Refused(address, std::chrono::steady_clock::now()))
      simulation_.log().Line(line);
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  Peer& peer = peers_[address];
  if (peer.open >= shared_.limits.max_connections_per_peer) {
    if (peer.refused++ == 0) {
      simulation_.log().Line("connections from " + address.to_string() +
                             " refused: " + std::to_string(peer.open) + " open from there already");
    }
    std::error_code ignored;
    socket.close(ignored);
    return;
  }
  // A client that vanished behind a cut link is dropped and its module
  // freed, instead of held until its host comes back.
  wire::WatchForSilentPeer(socket.native_handle());
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(strand), simulation_,
                                                 next_client_++, shared_,
                                                 [this](Connection* closed) { Closed(closed); });
  connections_.emplace(connection.get(), Accepted{connection, address});
  ++peer.open;
  lock.unlock();
  connection->Start();
}

void Server::Closed(Connection* connection) {
  const std::lock_guard lock(connections_mutex_);
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  const auto peer = peers_.find(found->second.address);
  connections_.erase(found);
  if (peer == peers_.end()) return;
  --peer->second.open;
  if (peer->second.refused > 0) {
    simulation_.log().Line("connections from " + peer->first.to_string() + " taken again (" +
                           std::to_string(peer->second.refused) + " refused)");
    peer->second.refused = 0;
  }
  if (peer->second.open == 0) peers_.erase(peer);
}

void Server::LogStreamHigh() {
  // Logged as it rises, at most once a tick and once more on stopping, so
  // that the bound is checked from outside against the peak itself, not
  // against samples of the count.
  const std::size_t high = shared_.stream_bytes_high.load(std::memory_order_relaxed);
  std::size_t logged = logged_stream_high_.load(std::memory_order_relaxed);
  do {
    if (high <= logged) return;
  } while (!logged_stream_high_.compare_exchange_weak(logged, high, std::memory_order_relaxed));
  simulation_.log().Line("stream blocks of all clients: at most " + std::to_string(high) +
                         " bytes so far (budget " +
                         std::to_string(shared_.limits.max_stream_bytes) + ")");
}

void Server::Stop() {
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
  trim_timer_.cancel();
  // Stop() erases each connection from the map through its closed handler.
  std::unordered_map<Connection*, Accepted> connections;
  {
    const std::lock_guard lock(connections_mutex_);
    connections = connections_;
  }
  for (auto& [raw, accepted] : connections) accepted.connection->Stop();
  LogStreamHigh();
  const std::lock_guard lock(connections_mutex_);
  connections_.clear();
  peers_.clear();
  for (const std::string& line : refused_log_.Flush()) simulation_.log().Line(line);
}

}  // namespace nkm::server
