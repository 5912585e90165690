// The request and reply of a connection that has no reader thread: the caller
// sends and then reads until its reply, against one deadline.
#pragma once

#include <cstdint>
#include <vector>

#include "nkm/client/deadline.h"
#include "nkm/client/frame_reader.h"
#include "nkm/client/socket.h"
#include "nkm/wire/messages.h"

namespace nkm::client {

class Exchange {
 public:
  explicit Exchange(Socket& socket) : socket_(socket), reader_(socket) {}

  // Sends the request and waits for the reply with its id, dropping late
  // replies of earlier requests that timed out. Returns NKM_OK with the reply's
  // payload, or NKM_ERR_TIMEOUT, NKM_ERR_CONNECTION_LOST, NKM_ERR_PROTOCOL; after
  // any of these but a clean time-out the connection is broken, and every later
  // call answers the code that broke it.
  template <class Request>
  int32_t Call(wire::MessageType type, const Request& request, std::vector<uint8_t>& reply,
               Deadline deadline) {
    return CallEncoded(type, EncodeRequest(type, request), reply, deadline);
  }

  // Connects, then the Hello exchange in the role. Returns NKM_OK or the
  // connection errors.
  int32_t Greet(const ServerTarget& target, uint16_t port, wire::ClientRole role,
                Deadline deadline);

  // Ends the connection; every later call answers `code`, or the code that
  // broke it first.
  void Break(int32_t code);

  FrameReader& reader() { return reader_; }
  // The id the next request gets; a reader thread taking over goes on from it.
  uint32_t next_id() const { return next_id_; }

 private:
  template <class Request>
  std::vector<uint8_t> EncodeRequest(wire::MessageType type, const Request& request) {
    return wire::MakeFrame(type, next_id_, request);
  }
  int32_t CallEncoded(wire::MessageType type, const std::vector<uint8_t>& frame,
                      std::vector<uint8_t>& reply, Deadline deadline);

  Socket& socket_;
  FrameReader reader_;
  uint32_t next_id_ = 1;
  int32_t failure_ = 0;
};

}  // namespace nkm::client
