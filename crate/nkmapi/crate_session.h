// One open channel of the crate client library: a connection to the crate
// server, or to one crate of it. Requests go one at a time, each bounded by the
// request time-out.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "nkm/client/exchange.h"
#include "nkm/client/socket.h"
#include "nkm/wire/messages.h"

namespace nkm::crate_client {

class CrateSession {
 public:
  // Connects to the server and, for a non-empty serial, opens that crate.
  // Returns NKM_OK with the session, or the code of the step that failed.
  static int32_t Open(uint32_t address, uint16_t port, const wire::Serial& serial,
                      std::chrono::milliseconds timeout, std::shared_ptr<CrateSession>& session);

  int32_t ListCrates(std::vector<wire::Serial>& serials);
  int32_t GetCrateModules(std::array<uint16_t, wire::kSlotCount>& codes);
  void Close();
  // In the child of a fork: lets go of the child's copy of the connection.
  void ReleaseInherited() { socket_.CloseDescriptor(); }

  bool is_crate() const { return crate_; }

 private:
  template <class Request, class Reply>
  int32_t Call(wire::MessageType type, const Request& request, Reply& reply);

  std::chrono::milliseconds timeout_{};  // of each request
  std::mutex mutex_;
  client::Socket socket_;
  client::Exchange exchange_{socket_};
  bool crate_ = false;
};

}  // namespace nkm::crate_client
