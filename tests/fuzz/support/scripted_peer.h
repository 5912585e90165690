// A stand-in crate server for the libraries' fuzz targets: it listens on an
// ephemeral loopback port, answers a fixed script of requests, then answers
// the next request with the fuzzer's bytes, sent verbatim, and half-closes, so
// whatever the library does with those bytes it meets the end of the stream
// and never waits out a time-out.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nkm::fuzz {

class ScriptedPeer {
 public:
  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }

  // Accepts one client. Answers each of its first requests with the next of
  // `answers` (a reply payload, sent under the request's id and reply type),
  // then reads one more request, sends `tail`, half-closes and reads until the
  // client closes. Run it on a thread of its own while the library calls.
  void ServeOne(const std::vector<std::vector<uint8_t>>& answers, std::span<const uint8_t> tail);

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
};

}  // namespace nkm::fuzz
