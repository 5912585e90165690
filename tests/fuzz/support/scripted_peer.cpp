/*
 * Serves clients over a real loopback TCP socket with blocking calls. The constructor opens the
 * listener, which ServeOne can use again for a further client, and the destructor closes it. When
 * a read or write helper returns false the client is gone: the rest of the script is skipped, but
 * the half-close and the drain still run. A client silent for too long or a malformed request
 * header aborts the process.
 */
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "nkm/wire/frame.h"

namespace nkm::fuzz {

namespace {

// The longest the peer waits for its client; past it the client has hung,
// which is the fault the targets look for.
constexpr int kClientSilenceMs = 10000;

// The time limit covers each wait, not the whole read, so every piece that arrives starts it anew.
// A length of 0 succeeds without touching the socket.
bool ReadExactly(int fd, uint8_t* out, std::size_t length) {
  while (length > 0) {
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, kClientSilenceMs) != 1) std::abort();
    const ssize_t got = read(fd, out, length);
    if (got <= 0) return false;
    out += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a client that has already closed would kill the process with SIGPIPE
    // instead of failing the send.
    const ssize_t put = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return true;
}

bool ReadRequest(int fd, wire::FrameHeader& header) {
  uint8_t raw[wire::kHeaderSize];
  if (!ReadExactly(fd, raw, sizeof raw)) return false;
  if (wire::DecodeHeader(raw, header) != wire::HeaderStatus::kOk) std::abort();
  // The contents are discarded; reading them moves the stream on to the next header.
  std::vector<uint8_t> payload(header.payload_length);
  return ReadExactly(fd, payload.data(), payload.size());
}

}  // namespace

ScriptedPeer::ScriptedPeer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 4) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  // The address was bound with port 0, so the kernel chose one, and getsockname wrote it back in
  // network byte order.
  port_ = ntohs(address.sin_port);
}

ScriptedPeer::~ScriptedPeer() {
  close(listener_);
}

void ScriptedPeer::ServeOne(const std::vector<std::vector<uint8_t>>& answers,
                            std::span<const uint8_t> tail) {
  pollfd waiting{listener_, POLLIN, 0};
  if (poll(&waiting, 1, kClientSilenceMs) != 1) std::abort();
  const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) std::abort();

  bool up = true;
  for (const std::vector<uint8_t>& answer : answers) {
    wire::FrameHeader request;
    if (!(up = ReadRequest(fd, request))) break;
    wire::FrameHeader reply;
    reply.type = static_cast<wire::MessageType>(static_cast<uint8_t>(request.type) |
                                                static_cast<uint8_t>(wire::MessageType::kReplyBit));
    reply.request_id = request.request_id;
    reply.payload_length = static_cast<uint32_t>(answer.size());
    std::vector<uint8_t> frame(wire::kHeaderSize);
    wire::EncodeHeader(reply,
                       std::span<uint8_t, wire::kHeaderSize>(frame.data(), wire::kHeaderSize));
    frame.insert(frame.end(), answer.begin(), answer.end());
    if (!(up = WriteAll(fd, frame))) break;
  }
  wire::FrameHeader next;
  if (up && ReadRequest(fd, next)) WriteAll(fd, tail);
  // Only the sending side ends: the client reads the tail and then the end of the stream, while
  // its own sends still arrive.
  shutdown(fd, SHUT_WR);
  // Closing with received bytes unread can make TCP reset the connection and cost the client the
  // tail, so everything is read until it closes.
  uint8_t drain[4096];
  for (;;) {
    pollfd reading{fd, POLLIN, 0};
    if (poll(&reading, 1, kClientSilenceMs) != 1) std::abort();
    if (read(fd, drain, sizeof drain) <= 0) break;
  }
  close(fd);
}

}  // namespace nkm::fuzz
