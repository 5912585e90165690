/*
 * Greets the server in the constructor and then sends requests one after another on that
 * connection, with a fresh deadline for each exchange. A connection-level failure, from the
 * greeting onwards, stays in failure_ and stops later requests before they reach the stream; a
 * status taken from the server's reply is returned without being kept.
 */
#include "control_connection.h"

#include <chrono>
#include <vector>

#include "nkm/client/reply.h"
#include "nkmapi.h"

namespace nkm::test {

namespace {

// For the connection and for the answer of one request, on a server that a
// sanitizer slows down.
constexpr std::chrono::seconds kControlTimeout{10};

}  // namespace

ControlConnection::ControlConnection(uint16_t port) {
  const int32_t greeted =
      exchange_.Greet(client::ServerTarget{NKM_DEFAULT_SERVER_ADDRESS, {}}, port,
                      wire::ClientRole::kControl, client::DeadlineAfter(kControlTimeout));
  if (greeted != NKM_OK) failure_ = greeted;
}

int32_t ControlConnection::Send(const std::string& request, nlohmann::json* answer) {
  if (answer != nullptr) *answer = nlohmann::json::value_t::discarded;
  if (failure_ != 0) return failure_;
  std::vector<uint8_t> payload;
  const int32_t called = exchange_.Call(wire::MessageType::kControl, wire::ControlRequest{request},
                                        payload, client::DeadlineAfter(kControlTimeout));
  if (called != NKM_OK) {
    failure_ = called;
    return called;
  }
  wire::ControlReply reply;
  const int32_t status = client::DecodeReply(payload, reply);
  // Parsed with exceptions off: text that is not JSON gives a discarded value, and the status is
  // still returned.
  if (answer != nullptr) *answer = nlohmann::json::parse(reply.json, nullptr, false);
  return status;
}

}  // namespace nkm::test
