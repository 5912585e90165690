// One control connection to a running nkm-crate-server, past Hello: the way
// the tests and the benchmarks send a control command, directly and not
// through nkm-crate-ctl, so that no test whose device libraries run threads
// forks. Kept open for as many requests as a test sends on it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "nkm/client/exchange.h"
#include "nkm/client/socket.h"

namespace nkm::test {

class ControlConnection {
 public:
  // Connects to the loopback server on the port and says Hello.
  explicit ControlConnection(uint16_t port);
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  // Sends one control request (the text of a JSON object). Returns the
  // reply's status (0 when the command was carried out, the server's negative
  // code when it refused it) with its JSON in `answer`, or the code of a
  // connection that failed (NKM_ERR_CONNECT, NKM_ERR_TIMEOUT,
  // NKM_ERR_CONNECTION_LOST, NKM_ERR_PROTOCOL), `answer` then discarded. A
  // connection that failed once fails every later request with its code.
  int32_t Send(const std::string& request, nlohmann::json* answer = nullptr);

 private:
  client::Socket socket_;
  client::Exchange exchange_{socket_};
  int32_t failure_ = 0;
};

}  // namespace nkm::test
