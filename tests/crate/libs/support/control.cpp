/*
 * Greets the server in the control role on a new connection, sends the JSON as one request and
 * returns the result of decoding the reply, or the code of the first step that failed.
 */
#include "control.h"

#include "nkm/client/exchange.h"
#include "nkm/client/reply.h"
#include "nkmapi.h"

namespace nkm::libs_test {

int32_t SendControl(uint16_t port, const std::string& json) {
  client::Socket socket;
  client::Exchange exchange(socket);
  // Greeting and request share this one deadline of ten seconds.
  const client::Deadline deadline = client::DeadlineAfter(std::chrono::seconds(10));
  const int32_t greeted =
      exchange.Greet(NKM_DEFAULT_SERVER_ADDRESS, port, wire::ClientRole::kControl, deadline);
  if (greeted != NKM_OK) return greeted;
  std::vector<uint8_t> payload;
  const int32_t called =
      exchange.Call(wire::MessageType::kControl, wire::ControlRequest{json}, payload, deadline);
  if (called != NKM_OK) return called;
  wire::ControlReply reply;
  return client::DecodeReply(payload, reply);
}

}  // namespace nkm::libs_test
