// A stand-in crate server inside the fuzzing process. The libraries' fuzz
// builds link memory_socket.cpp in place of the real socket, and every Socket
// they connect talks to this peer: no descriptor, no thread, no waiting. The
// peer answers a fixed script of requests, then answers the next one with the
// fuzzer's bytes, sent verbatim, and half-closes, so whatever the library does
// with those bytes it meets the end of the stream and never waits out a
// time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace nkm::fuzz {

struct PeerScript {
  // Reply payloads for the first requests, each sent under its request's id
  // and reply type.
  std::vector<std::vector<uint8_t>> answers;
  // Sent verbatim after the next request, then the peer half-closes.
  std::span<const uint8_t> tail;
  // The most one receive hands over, so frames arrive cut at every place.
  std::size_t chunk = SIZE_MAX;
  // Runs once the tail is queued, on the sending thread, before the send
  // returns: a caller without a reader thread reads there.
  std::function<void()> after_tail;
};

class MemoryPeer {
 public:
  // The script for the next connection.
  static void Expect(PeerScript script);

  // ---- The socket's side
  // A new connection: its number, or -1 while another is still open.
  static int Accept();
  static void Release(int connection);
  // False when the connection is shut down.
  static bool Take(int connection, std::span<const uint8_t> bytes);
  // Bytes for the client: how many were copied; 0 with `ended` at the end.
  static std::size_t Give(int connection, uint8_t* out, std::size_t room, bool& ended);
  static void Shutdown(int connection);
};

}  // namespace nkm::fuzz
