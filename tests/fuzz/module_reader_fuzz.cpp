// The module library's reply and push decoding on arbitrary bytes, in
// process: its module connection talks to the in-process peer, which greets
// it and then answers one request with the fuzzer's bytes and half-closes;
// the connection's reader runs on the fuzzing thread, from inside that send,
// so the call waiting for its reply meets the reader exactly as it would meet
// the reader thread. The reader must end with a protocol or connection
// failure, the waiting call with a result code at once, and the stream ring
// must hold no more than it has room for.
//
// The first byte chooses: bit 0, the bytes answer the module open itself
// (else the open succeeds and they answer a later request); bit 1 is spare
// (a stop under way is the stream stop request's own state); bits 2-3, the
// request they answer (stream start, port read, configuration, stream stop);
// bits 4-7, k, the bytes come 2^(k-1) at a
// time (k = 0: as many as the reader asks for). The rest is the answer.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "memory_peer.h"
#include "module_connection.h"
#include "nkm/wire/messages.h"
#include "nkm7api.h"

namespace {

using namespace nkm;
using module_client::ModuleConnection;
using module_client::StreamState;

// Small, so that a few blocks fill it and the reader meets a full ring.
constexpr std::size_t kRingWords = 1024;

bool IsFailure(int32_t code) {
  return code == NKM7_ERR_PROTOCOL || code == NKM7_ERR_CONNECTION_LOST;
}

// The status a call may answer when its reply came as one of the fuzzer's
// bytes: a reply's own (0 or below) or what ended the connection.
bool IsCallResult(int32_t status) {
  return status <= 0;
}

int32_t CallAnswered(ModuleConnection& connection, uint8_t which) {
  switch (which) {
    case 0: {
      wire::StatusReply reply;
      return connection.Call(wire::MessageType::kStreamStart, wire::EmptyRequest{}, reply);
    }
    case 1: {
      wire::ReadPortReply reply;
      return connection.Call(wire::MessageType::kReadPort, wire::EmptyRequest{}, reply);
    }
    case 2: {
      wire::ConfigReply reply;
      return connection.Call(wire::MessageType::kConfig, wire::ConfigRequest{1000.0, 0, 0}, reply);
    }
    default: {
      wire::StatusReply reply;
      return connection.Call(wire::MessageType::kStreamStop, wire::EmptyRequest{}, reply);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const bool answers_open = (mode & 1u) != 0;
  const uint8_t k = mode >> 4;

  TModuleRecord record{};
  ModuleConnection connection(&record, std::chrono::milliseconds(3000), kRingWords);
  fuzz::PeerScript script;
  script.answers.push_back(EncodedPayload(wire::HelloReply{}));
  if (!answers_open) script.answers.push_back(EncodedPayload(wire::StatusReply{}));
  script.tail = std::span(data + 1, size - 1);
  script.chunk = k == 0 ? SIZE_MAX : std::size_t{1} << (k - 1);
  if (!answers_open) script.after_tail = [&] { connection.ReadFrames(); };
  fuzz::MemoryPeer::Expect(std::move(script));

  wire::Serial serial{};
  serial[0] = 'N';
  const int32_t opened = connection.Open(0x7F000001, 7707, serial, 3, false);
  if (!answers_open && opened != NKM7_OK) std::abort();
  if (opened != NKM7_OK && opened != NKM7_ERR_MODULE_BUSY) {
    if (opened >= 0) std::abort();
    return 0;
  }

  if (answers_open) {
    connection.ReadFrames();
  } else {
    const int32_t status = CallAnswered(connection, (mode >> 2) & 3u);
    if (!IsCallResult(status)) std::abort();
  }
  // The input has ended, so the reader has too, with a failure, and every
  // later call answers that failure at once.
  const int32_t failure = connection.failure();
  if (!IsFailure(failure)) std::abort();
  wire::StatusReply reply;
  if (connection.Call(wire::MessageType::kMakeStartMark, wire::EmptyRequest{}, reply) != failure) {
    std::abort();
  }
  if (connection.stream_state() == StreamState::kRunning && connection.stream_epoch() == 0) {
    std::abort();
  }

  static std::array<uint32_t, kRingWords + 1> words;
  static std::array<uint32_t, kRingWords + 1> marks;
  module_client::StreamRing& ring = connection.ring();
  const uint64_t held = ring.head() - ring.tail();
  if (held > kRingWords || ring.Take(words.data(), marks.data(), words.size()) != held) {
    std::abort();
  }
  // Every gap recorded lost words, where words were already in the ring or at
  // its head, in stream order.
  std::vector<module_client::StreamLoss> losses;
  ring.TakeLossesBefore(UINT64_MAX, losses);
  uint64_t last = 0;
  for (const module_client::StreamLoss& loss : losses) {
    if (loss.words == 0 || loss.position > ring.head() || loss.position < last) std::abort();
    last = loss.position;
  }
  connection.Shutdown();
  return 0;
}
