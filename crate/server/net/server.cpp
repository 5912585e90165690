#include "net/server.h"

#include <chrono>

namespace nkm::server {

Server::Server(asio::io_context& io, Simulation& simulation,
               const asio::ip::tcp::endpoint& endpoint)
    : simulation_(simulation), acceptor_(io), retry_timer_(io) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

void Server::Start() {
  Accept();
}

void Server::Accept() {
  acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
    if (stopped_) return;
    if (error) {
      // Out of file handles and the like: wait a little instead of spinning.
      simulation_.log().Line("accept failed: " + error.message());
      retry_timer_.expires_after(std::chrono::milliseconds(100));
      retry_timer_.async_wait([this](const std::error_code& timer_error) {
        if (!timer_error && !stopped_) Accept();
      });
      return;
    }
    auto connection =
        std::make_shared<Connection>(std::move(socket), simulation_, next_client_++,
                                     [this](Connection* closed) { connections_.erase(closed); });
    connections_.emplace(connection.get(), connection);
    connection->Start();
    Accept();
  });
}

void Server::Stop() {
  stopped_ = true;
  std::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
  // Stop() erases each connection from the map through its closed handler.
  auto connections = connections_;
  for (auto& [raw, connection] : connections) connection->Stop();
  connections_.clear();
}

}  // namespace nkm::server
