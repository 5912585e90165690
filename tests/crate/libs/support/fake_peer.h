// A scripted stand-in for the crate server: listens on an ephemeral loopback
// port and runs a script on each connection, so a test can answer the
// libraries with frames the real server never sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "nkm/wire/messages.h"

namespace nkm::libs_test {

class PeerLink {
 public:
  explicit PeerLink(int fd) : fd_(fd) {}

  // The next whole frame from the client; false when it closed, sent garbage
  // or nothing came within the time-out.
  bool ReadFrame(wire::FrameHeader& header, std::vector<uint8_t>& payload, int timeout_ms = 5000);
  // Reads the client's Hello and answers it with version 1. False when the
  // first frame was something else.
  bool AcceptHello();
  // Reads the next request and checks its type.
  bool Expect(wire::MessageType type, wire::FrameHeader& header);

  void Send(const std::vector<uint8_t>& bytes);
  template <class Message>
  void Reply(const wire::FrameHeader& request, const Message& message) {
    Send(wire::MakeFrame(wire::ReplyTo(request.type), request.request_id, message));
  }
  // A stream block of `count` good words from stream position `first_word`,
  // their counters following from it as the server's do.
  void SendStreamBlock(uint64_t first_word, uint32_t count);
  // Ends the connection from this side.
  void Close();
  // Blocks until the client closes its end (true) or the time-out passes.
  bool WaitForClose(int timeout_ms = 10000);

 private:
  bool ReadExact(uint8_t* out, std::size_t length, int timeout_ms);
  int fd_;
};

class FakePeer {
 public:
  using Script = std::function<void(PeerLink&)>;

  // Serves connections one after the other, each with the script, until the
  // peer goes. The connection is closed when the script returns.
  explicit FakePeer(Script script);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t port() const { return port_; }

 private:
  void Serve();

  Script script_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace nkm::libs_test
