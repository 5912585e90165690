/*
 * Plays the server's side of the wire protocol on a loopback socket. One background thread accepts
 * a connection, wraps it in a PeerLink, runs the script on it and closes it before accepting the
 * next. Scripts read whole frames, with ReadExact gathering the bytes, and what they answer goes
 * out through Send. A request's header has to be kept until the reply, which takes its type and id
 * from it.
 */
#include "fake_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "nkm/wire/stream_word.h"

namespace nkm::libs_test {

// A recv may bring only part of what was asked, hence the loop. The time-out starts again at each
// poll, so a slow sender can take longer in total. A length of 0, as for an empty payload,
// succeeds without touching the socket.
bool PeerLink::ReadExact(uint8_t* out, std::size_t length, int timeout_ms) {
  std::size_t done = 0;
  while (done < length) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    const ssize_t n = ::recv(fd_, out + done, length - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool PeerLink::ReadFrame(wire::FrameHeader& header, std::vector<uint8_t>& payload, int timeout_ms) {
  uint8_t bytes[wire::kHeaderSize];
  if (!ReadExact(bytes, sizeof bytes, timeout_ms)) return false;
  if (wire::DecodeHeader(bytes, header) != wire::HeaderStatus::kOk) return false;
  payload.resize(header.payload_length);
  return ReadExact(payload.data(), payload.size(), timeout_ms);
}

bool PeerLink::AcceptHello() {
  wire::FrameHeader header;
  std::vector<uint8_t> payload;
  if (!ReadFrame(header, payload) || header.type != wire::MessageType::kHello) return false;
  Reply(header, wire::HelloReply{});
  return true;
}

// The frame is used up even when its type does not match, so a second Expect looks at the one
// after it.
bool PeerLink::Expect(wire::MessageType type, wire::FrameHeader& header) {
  std::vector<uint8_t> payload;
  return ReadFrame(header, payload) && header.type == type;
}

void PeerLink::Send(const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void PeerLink::SendStreamBlock(uint64_t first_word, uint32_t count) {
  std::vector<uint32_t> data(count);
  std::vector<uint32_t> marks(count);
  for (uint32_t i = 0; i < count; ++i) {
    // The counter is the low 32 bits of the stream position and starts again at 0 after
    // 4294967295. The multiplier below is odd, so different counters give different data words.
    const auto counter = static_cast<uint32_t>(first_word + i);
    data[i] = counter * 2654435761u;
    marks[i] = wire::MakeMarkWord(data[i], counter, 0);
  }
  std::vector<uint8_t> frame;
  wire::EncodeStreamBlock(first_word, data, marks, frame);
  Send(frame);
}

// Shuts both directions down but leaves the descriptor open, because Serve closes it after the
// script; closing it here too could hit a number already reused.
void PeerLink::Close() {
  ::shutdown(fd_, SHUT_RDWR);
}

// Whatever the client still sends is read and dropped, and each arrival starts the time-out again.
// A recv error counts as closed.
bool PeerLink::WaitForClose(int timeout_ms) {
  for (;;) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    uint8_t sink[4096];
    if (::recv(fd_, sink, sizeof sink, 0) <= 0) return true;
  }
}

// The port is left 0 so that the kernel picks one, and getsockname reads it back. Listening starts
// before the thread does, so a client may connect as soon as the constructor returns. If a step
// fails, port() stays 0 and no thread runs.
FakePeer::FakePeer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 8) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// The thread is joined before the listener is closed, since it still polls that descriptor. The
// flag is looked at only between connections, so a running script must return first.
FakePeer::~FakePeer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

void FakePeer::Serve() {
  while (!stopping_) {
    pollfd entry{listener_, POLLIN, 0};
    // The short time-out lets the loop notice stopping_ when no client comes.
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    PeerLink link(fd);
    script_(link);
    ::close(fd);
  }
}

}  // namespace nkm::libs_test
