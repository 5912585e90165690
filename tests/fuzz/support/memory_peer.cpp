/*
 * Plays the server's end of a connection in buffers alone. Take collects the client's bytes until
 * a frame is whole and passes its header to Answer, which queues the next scripted reply or the
 * tail; Give copies that queue out to the client. Script and connection are statics shared by all
 * calls, so Expect must run before the requests it is meant for.
 */
#include "memory_peer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nkm/wire/frame.h"

namespace nkm::fuzz {

namespace {

struct Connection {
  bool open = false;
  bool shut = false;
  // Once set, later requests go unanswered and Give reports the end as soon as the queue is
  // drained.
  bool tail_sent = false;
  std::size_t answered = 0;
  std::vector<uint8_t> request;  // what the client sent of its next frame
  std::vector<uint8_t> queued;   // what the client has yet to receive
  // Offset into queued: bytes before it are delivered but stay in the buffer.
  std::size_t read = 0;
};

PeerScript& Script() {
  static PeerScript script;
  return script;
}

// One connection at a time: the targets open one channel or one module.
Connection& Only() {
  static Connection connection;
  return connection;
}

constexpr int kConnection = 1;

Connection& Of(int number) {
  if (number != kConnection || !Only().open) std::abort();
  return Only();
}

void Answer(Connection& c, const wire::FrameHeader& request) {
  PeerScript& script = Script();
  if (c.tail_sent) return;
  if (c.answered < script.answers.size()) {
    const std::vector<uint8_t>& answer = script.answers[c.answered++];
    wire::FrameHeader reply;
    reply.type = static_cast<wire::MessageType>(static_cast<uint8_t>(request.type) |
                                                static_cast<uint8_t>(wire::MessageType::kReplyBit));
    reply.request_id = request.request_id;
    reply.payload_length = static_cast<uint32_t>(answer.size());
    const std::size_t at = c.queued.size();
    c.queued.resize(at + wire::kHeaderSize);
    wire::EncodeHeader(
        reply, std::span<uint8_t, wire::kHeaderSize>(c.queued.data() + at, wire::kHeaderSize));
    c.queued.insert(c.queued.end(), answer.begin(), answer.end());
    return;
  }
  c.queued.insert(c.queued.end(), script.tail.begin(), script.tail.end());
  // Set before the callback runs, because the callback may call Give, which needs it to report the
  // end.
  c.tail_sent = true;
  if (script.after_tail) script.after_tail();
}

}  // namespace

void MemoryPeer::Expect(PeerScript script) {
  Script() = std::move(script);
}

int MemoryPeer::Accept() {
  Connection& c = Only();
  if (c.open) return -1;
  // Drops unread bytes and the shut flag of the last connection; the script stays, replayed from
  // its first answer.
  c = Connection{};
  c.open = true;
  return kConnection;
}

void MemoryPeer::Release(int number) {
  Of(number).open = false;
}

bool MemoryPeer::Take(int number, std::span<const uint8_t> bytes) {
  Connection& c = Of(number);
  if (c.shut) return false;
  c.request.insert(c.request.end(), bytes.begin(), bytes.end());
  // Every request the library sends must be a well-formed frame.
  while (c.request.size() >= wire::kHeaderSize) {
    wire::FrameHeader header;
    if (wire::DecodeHeader(c.request, header) != wire::HeaderStatus::kOk) std::abort();
    const std::size_t length = wire::kHeaderSize + header.payload_length;
    if (c.request.size() < length) break;
    // Removed before Answer, whose callback could send again and would otherwise find this frame
    // still at the front.
    c.request.erase(c.request.begin(), c.request.begin() + static_cast<std::ptrdiff_t>(length));
    Answer(c, header);
    if (c.shut) break;
  }
  return true;
}

std::size_t MemoryPeer::Give(int number, uint8_t* out, std::size_t room, bool& ended) {
  Connection& c = Of(number);
  if (c.shut) {
    ended = true;
    return 0;
  }
  // With 7 bytes unread, room for 100 and a chunk of 3, successive calls give 3, 3 and 1.
  const std::size_t n = std::min({room, c.queued.size() - c.read, Script().chunk});
  if (n > 0) std::memcpy(out, c.queued.data() + c.read, n);
  c.read += n;
  // Can be true along with the last bytes. Before the tail, an empty queue gives 0 without it:
  // nothing yet, not the end.
  ended = c.tail_sent && c.read == c.queued.size();
  return n;
}

void MemoryPeer::Shutdown(int number) {
  Of(number).shut = true;
}

}  // namespace nkm::fuzz
