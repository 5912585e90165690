// Both libraries against a peer that answers what the real server never sends:
// each bad frame is a clear error code and a closed connection, never a crash,
// a hang or a write past a table.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer.h"
#include "guard_words.h"
#include "nkm/wire/frame.h"
#include "nkm/wire/le.h"
#include "nkm/wire/messages.h"
#include "nkm7api.h"
#include "nkmapi.h"

namespace nkm::libs_test {
namespace {

using namespace std::chrono_literals;
using wire::FrameHeader;
using wire::MessageType;

// One way of answering a request wrongly.
struct BadAnswer {
  const char* what;
  // A plain function pointer is enough because the lambdas in the table capture nothing; what they
  // need arrives through the link and the header of the request being answered.
  void (*answer)(PeerLink&, const FrameHeader&);
  // Holds an NKM_ code but is compared with results of the NKM7_ functions too, so the two
  // libraries must give these errors the same numbers.
  int32_t expected;
  bool closes;  // the library ends the connection over it
};

// Returns the header alone. The length is merely announced and no payload is appended, so a caller
// can promise bytes that it never sends or that do not match what follows.
std::vector<uint8_t> Header(MessageType type, uint32_t id, uint32_t length) {
  std::vector<uint8_t> bytes(wire::kHeaderSize);
  wire::FrameHeader header;
  header.type = type;
  header.request_id = id;
  header.payload_length = length;
  // The span has a fixed extent, so the vector must hold exactly kHeaderSize bytes; constructing
  // it from any other size is undefined behaviour.
  wire::EncodeHeader(header, std::span<uint8_t, wire::kHeaderSize>(bytes.data(), bytes.size()));
  return bytes;
}

// A reply of the right shape for the request, to be damaged.
std::vector<uint8_t> GoodReply(const FrameHeader& request) {
  // Tells apart just the two requests the tables are used with: a crate list gets a list, and
  // anything else gets a port reply. A test that damages replies to a third request needs its own
  // branch here.
  if (request.type == MessageType::kListCrates) {
    wire::ListCratesReply reply;
    // One serial that starts with a non-zero letter, so a library that stored the reply before
    // refusing it would change the first byte of the caller's table, which the crate test expects
    // to stay 0.
    reply.serials.push_back(wire::Serial{'C', '1'});
    return wire::MakeFrame(wire::ReplyTo(request.type), request.request_id, reply);
  }
  return wire::MakeFrame(wire::ReplyTo(request.type), request.request_id,
                         wire::ReadPortReply{0, 0x12345678});
}

// Both libraries run through this table, so an answer must work for a crate list and for a port
// read alike. Most entries start from a correct reply and spoil one property, which leaves a
// single reason for the refusal.
const BadAnswer kBadAnswers[] = {
    {"bad magic",
     [](PeerLink& link, const FrameHeader& request) {
       auto frame = GoodReply(request);
       // Flipping all eight bits is certain to change the byte, whatever its value was.
       frame[0] ^= 0xFF;
       link.Send(frame);
     },
     NKM_ERR_PROTOCOL, true},
    {"another version",
     [](PeerLink& link, const FrameHeader& request) {
       auto frame = GoodReply(request);
       frame[2] = 2;
       link.Send(frame);
     },
     NKM_ERR_PROTOCOL, true},
    {"length above 1 MiB",
     [](PeerLink& link, const FrameHeader& request) {
       // One more than the largest length allowed, and no payload follows. The refusal has to come
       // from the header; a client that first waited for the payload would report a timeout
       // instead.
       link.Send(Header(wire::ReplyTo(request.type), request.request_id, wire::kMaxPayload + 1));
     },
     NKM_ERR_PROTOCOL, true},
    {"payload cut short",
     [](PeerLink& link, const FrameHeader& request) {
       auto frame = GoodReply(request);
       frame.resize(frame.size() - 2);
       // The length in the header, at offset 8, is brought into line with the shortened payload.
       // Left as it was, it would promise two bytes that never come, and the case would test an
       // unfinished frame rather than a payload too short for its type.
       wire::StoreLe32(frame.data() + 8, static_cast<uint32_t>(frame.size() - wire::kHeaderSize));
       link.Send(frame);
     },
     NKM_ERR_PROTOCOL, true},
    {"trailing bytes",
     [](PeerLink& link, const FrameHeader& request) {
       auto frame = GoodReply(request);
       frame.push_back(0);
       // The announced length covers the extra byte, so the frame is whole and the fault shows
       // when the payload is decoded. Without this, the byte would count as the beginning of the
       // next frame.
       wire::StoreLe32(frame.data() + 8, static_cast<uint32_t>(frame.size() - wire::kHeaderSize));
       link.Send(frame);
     },
     NKM_ERR_PROTOCOL, true},
    {"success status alone",
     [](PeerLink& link, const FrameHeader& request) { link.Reply(request, wire::StatusReply{0}); },
     NKM_ERR_PROTOCOL, true},
    {"status above 0",
     [](PeerLink& link, const FrameHeader& request) {
       auto frame = GoodReply(request);
       // The status is the first field of the payload, so this overwrites the 0 in either reply
       // and leaves the rest as it was. 5 is neither success nor one of the negative error codes.
       wire::StoreLe32(frame.data() + wire::kHeaderSize, 5);
       link.Send(frame);
     },
     NKM_ERR_PROTOCOL, true},
    {"reply of another type",
     [](PeerLink& link, const FrameHeader& request) {
       // The request id is right and the frame is well formed; the type alone fails to fit the
       // request that is waiting.
       link.Send(wire::MakeFrame(wire::ReplyTo(MessageType::kOpenCrate), request.request_id,
                                 wire::StatusReply{0}));
     },
     NKM_ERR_PROTOCOL, true},
    {"reply to a request never sent",
     [](PeerLink& link, const FrameHeader& request) {
       auto frame = GoodReply(request);
       // Offset 4 holds the request id. The client has one request waiting, so an id seven higher
       // belongs to none of its requests.
       wire::StoreLe32(frame.data() + 4, request.request_id + 7);
       link.Send(frame);
     },
     NKM_ERR_PROTOCOL, true},
    {"a request instead of a reply",
     [](PeerLink& link, const FrameHeader& request) {
       // The id matches the waiting request, so a client that looked up replies by id alone would
       // take this frame for its answer.
       link.Send(wire::MakeFrame(MessageType::kReadPort, request.request_id, wire::EmptyRequest{}));
     },
     NKM_ERR_PROTOCOL, true},
    {"silence", [](PeerLink&, const FrameHeader&) {}, NKM_ERR_TIMEOUT, false},
    {"close in the middle of the frame",
     [](PeerLink& link, const FrameHeader& request) {
       auto frame = GoodReply(request);
       // Leaves a complete header and three bytes of the payload it announces, so the client is in
       // the middle of reading the payload when the connection ends. The expected code is a lost
       // connection, not a protocol error, since nothing received was wrong.
       frame.resize(wire::kHeaderSize + 3);
       link.Send(frame);
       link.Close();
     },
     NKM_ERR_CONNECTION_LOST, false},
};

class FakePeerTest : public ::testing::Test {
 protected:
  // Set before a test opens anything, so the cases in which the peer stays silent end after a
  // short wait. The last argument makes it replace a value already in the environment.
  void SetUp() override { ::setenv("NKM_TIMEOUT_MS", "300", 1); }
  void TearDown() override { ::unsetenv("NKM_TIMEOUT_MS"); }
};

TEST_F(FakePeerTest, CrateLibraryRefusesEveryBadReply) {
  for (const BadAnswer& bad : kBadAnswers) {
    // Declared before the peer, so it is destroyed after it: the peer's script writes the flag
    // while the test body polls it, which is also why it is atomic.
    std::atomic<bool> closed_by_client{false};
    FakePeer peer([&](PeerLink& link) {
      FrameHeader request;
      if (!link.AcceptHello() || !link.Expect(MessageType::kListCrates, request)) return;
      bad.answer(link, request);
      // Reached after the bad answer has gone out. From here the script reads no further requests
      // and sends nothing more, so what the client reports later comes from its own state.
      closed_by_client = link.WaitForClose(5000);
    });
    TCrateChannel channel;
    NKM_Init(&channel);
    channel.ServerPort = peer.port();
    ASSERT_EQ(NKM_Open(&channel), NKM_OK) << bad.what;
    // Guard words around the table show a write outside it, which the return code alone would not
    // reveal.
    GuardedTable<char[NKM_MAX_CRATES][NKM_SERIAL_LENGTH]> serials;
    EXPECT_EQ(NKM_GetCrates(&channel, serials.table), bad.expected) << bad.what;
    EXPECT_TRUE(serials.GuardsIntact()) << bad.what;
    EXPECT_EQ(serials.table[0][0], 0) << bad.what << ": nothing written on failure";
    if (bad.closes) {
      // The second call must give the same error again. The peer no longer answers, so a library
      // that sent a new request and waited would return a timeout here.
      EXPECT_EQ(NKM_GetCrates(&channel, serials.table), bad.expected) << bad.what;
      // Waits at most 300 x 10 ms = 3 s, less than the 5000 the peer allows. The check comes
      // before NKM_Close, so that a close made there cannot pass for one made over the bad frame.
      for (int i = 0; i < 300 && !closed_by_client; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(closed_by_client) << bad.what << ": the library kept the connection";
    }
    EXPECT_EQ(NKM_Close(&channel), NKM_OK) << bad.what;
  }
}

// Opens a module on a peer that greets and opens, then runs `rest`.
class ModulePeer {
 public:
  // The script handles the greeting and the module open, then hands the same link to `rest`, which
  // therefore sees the first request after the open. If either step fails, `rest` is not run. It
  // is moved into the script because the script runs after the constructor's parameter is gone.
  explicit ModulePeer(std::function<void(PeerLink&)> rest)
      : peer_([rest = std::move(rest)](PeerLink& link) {
          FrameHeader open;
          if (!link.AcceptHello() || !link.Expect(MessageType::kModuleOpen, open)) return;
          link.Reply(open, wire::StatusReply{0});
          rest(link);
        }) {}
  // Initializes the record itself, so callers may pass an uninitialized one, and anything they set
  // beforehand should not be counted on. The array initializer fills the rest of the serial with
  // zeros.
  int32_t Open(TModuleRecord& module) {
    NKM7_Init(&module);
    char serial[NKM_SERIAL_LENGTH] = "FAKE";
    return NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, peer_.port(), serial, 1);
  }

 private:
  FakePeer peer_;
};

TEST_F(FakePeerTest, ModuleLibraryRefusesEveryBadReply) {
  for (const BadAnswer& bad : kBadAnswers) {
    // Declared before the peer for the same reason as in the crate test: the script still writes
    // to it while the peer is alive.
    std::atomic<bool> closed_by_client{false};
    ModulePeer peer([&](PeerLink& link) {
      FrameHeader request;
      if (!link.Expect(MessageType::kReadPort, request)) return;
      bad.answer(link, request);
      closed_by_client = link.WaitForClose(5000);
    });
    TModuleRecord module;
    ASSERT_EQ(peer.Open(module), NKM7_OK) << bad.what;
    // Differs from the 0x12345678 that the correct reply carries. Several bad frames still contain
    // that value, so storing it before the checks are complete would show.
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(NKM7_ReadPort(&module, &value), bad.expected) << bad.what;
    EXPECT_EQ(value, 0xDEADBEEFu) << bad.what << ": left alone on failure";
    if (bad.closes) {
      // As with the crate library, the error must persist although the peer has stopped answering.
      EXPECT_EQ(NKM7_ReadPort(&module, &value), bad.expected) << bad.what;
      for (int i = 0; i < 300 && !closed_by_client; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(closed_by_client) << bad.what << ": the library kept the connection";
    }
    EXPECT_EQ(NKM7_Close(&module), NKM7_OK) << bad.what;
  }
}

// An open can fail in the greeting or in the module open that follows it. In both cases the close
// must answer "not open", which shows that the failed call left no half-open record behind.
TEST_F(FakePeerTest, AFailedGreetingOrOpenLeavesTheRecordClosed) {
  struct Greeting {
    const char* what;
    void (*answer)(PeerLink&, const FrameHeader&);
    int32_t expected;
  };
  const Greeting greetings[] = {
      {"another version chosen",
       [](PeerLink& link, const FrameHeader& hello) {
         // Status 0 and a complete payload: the chosen version, 2, is the one thing the client can
         // object to.
         link.Reply(hello, wire::HelloReply{0, 2, wire::kMaxPayload});
       },
       NKM_ERR_PROTOCOL},
      {"greeting refused",
       [](PeerLink& link, const FrameHeader& hello) { link.Reply(hello, wire::StatusReply{-8}); },
       NKM_ERR_PROTOCOL},
      {"no answer", [](PeerLink&, const FrameHeader&) {}, NKM_ERR_TIMEOUT},
      {"closed at once", [](PeerLink& link, const FrameHeader&) { link.Close(); },
       NKM_ERR_CONNECTION_LOST},
  };
  for (const Greeting& greeting : greetings) {
    // Both libraries connect to this one peer in turn, so the script has to serve two connections,
    // each from its own greeting. It keeps no state between them.
    FakePeer peer([&](PeerLink& link) {
      FrameHeader hello;
      if (!link.Expect(MessageType::kHello, hello)) return;
      greeting.answer(link, hello);
      // Keeps the script from returning while the client is still waiting, so the "no answer" case
      // stays a silence.
      link.WaitForClose(5000);
    });
    TCrateChannel channel;
    NKM_Init(&channel);
    channel.ServerPort = peer.port();
    EXPECT_EQ(NKM_Open(&channel), greeting.expected) << greeting.what;
    EXPECT_EQ(NKM_Close(&channel), NKM_ERR_NOT_OPEN) << greeting.what;

    TModuleRecord module;
    NKM7_Init(&module);
    EXPECT_EQ(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, peer.port(), "FAKE", 1),
              greeting.expected)
        << greeting.what;
    EXPECT_EQ(NKM7_Close(&module), NKM7_ERR_NOT_OPEN) << greeting.what;
  }

  // A greeting that works, then a module open answered with a status above 0.
  FakePeer peer([](PeerLink& link) {
    FrameHeader open;
    if (!link.AcceptHello() || !link.Expect(MessageType::kModuleOpen, open)) return;
    // The greeting succeeds here, so the failure comes from the module open. A status of 1 is
    // neither success nor an error code, and must not be passed on to the caller as a result.
    link.Reply(open, wire::StatusReply{1});
    link.WaitForClose(5000);
  });
  TModuleRecord module;
  NKM7_Init(&module);
  EXPECT_EQ(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, peer.port(), "FAKE", 1),
            NKM7_ERR_PROTOCOL);
  EXPECT_EQ(NKM7_Close(&module), NKM7_ERR_NOT_OPEN);
}

// Answers the stream start, sends one good block of 100 words, then `bad`.
void StreamThen(PeerLink& link, const std::vector<uint8_t>& bad) {
  // The caller has to start the stream once for this to proceed. The good block covers positions 0
  // to 99, so a bad block that is meant to be correct in its position must say 100.
  FrameHeader start;
  if (!link.Expect(MessageType::kStreamStart, start)) return;
  link.Reply(start, wire::StatusReply{0});
  link.SendStreamBlock(0, 100);
  link.Send(bad);
  // The peer stays connected, so the end of the stream can be put down to the bad frame; a peer
  // that left now could produce a lost connection instead.
  link.WaitForClose(5000);
}

TEST_F(FakePeerTest, ABadFrameInTheStreamEndsItAfterTheGoodWords) {
  // A stream block's payload is a 4-byte count, an 8-byte position and 8 bytes for each word (the
  // data and its mark). Here 12 + 8 x 10 = 92 bytes carry 10 words, while the count of 11 written
  // below would need 100.
  std::vector<uint8_t> short_block = Header(MessageType::kStreamBlock, 0, 12 + 8 * 10);
  {
    std::vector<uint8_t> payload(12 + 8 * 10);
    wire::StoreLe32(payload.data(), 11);  // announces more words than it carries
    // The position is the one expected next, so the count is the only thing wrong.
    wire::StoreLe64(payload.data() + 4, 100);
    short_block.insert(short_block.end(), payload.begin(), payload.end());
  }
  std::vector<uint8_t> empty_block = Header(MessageType::kStreamBlock, 0, 12);
  // The zeros make the count 0. The length agrees with it (12 + 8 x 0) and the position is set to
  // 100, so the block is refused for having no words.
  empty_block.resize(empty_block.size() + 12, 0);
  wire::StoreLe64(empty_block.data() + wire::kHeaderSize + 4, 100);
  // A block is sent unasked and carries request id 0; this one says 9. Its 20 bytes are 12 + 8 x
  // 1, in agreement with the count of 1 below.
  std::vector<uint8_t> block_with_id = Header(MessageType::kStreamBlock, 9, 20);
  block_with_id.resize(block_with_id.size() + 20, 0);
  wire::StoreLe32(block_with_id.data() + wire::kHeaderSize, 1);
  wire::StoreLe64(block_with_id.data() + wire::kHeaderSize + 4, 100);
  const std::vector<uint32_t> one_word{0};
  std::vector<uint8_t> block_going_back;
  // The stream has already delivered position 99, so a block beginning there would repeat its last
  // word.
  wire::EncodeStreamBlock(99, one_word, one_word, block_going_back);
  std::vector<uint8_t> block_past_the_end;
  wire::EncodeStreamBlock(100, one_word, one_word, block_past_the_end);
  // The position takes bytes 4 to 11 of the payload, lowest byte first, so byte 11 is its highest
  // and 0x80 sets the top bit.
  block_past_the_end[wire::kHeaderSize + 11] = 0x80;  // position 2^63 + 100
  // Twice the single 32-bit word that a marks push holds, with a header length that agrees, so the
  // size is wrong for the type and not for the frame.
  std::vector<uint8_t> long_marks = Header(MessageType::kMarks, 0, 8);
  long_marks.resize(long_marks.size() + 8, 0);
  // The payload is empty, which leaves nothing but the type to object to.
  const std::vector<uint8_t> unknown_push = Header(static_cast<MessageType>(0x4F), 0, 0);
  // A header that says 1 MiB of stream block, then the peer goes quiet.
  const std::vector<uint8_t> oversized =
      Header(MessageType::kStreamBlock, 0, wire::kMaxPayload + 1);

  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"count and length disagree", short_block},
      {"block of no words", empty_block},
      {"block with a request id", block_with_id},
      {"block before the stream's last word", block_going_back},
      {"block past any stream position", block_past_the_end},
      {"marks push too long", long_marks},
      {"unknown push", unknown_push},
      {"oversized block", oversized},
  };
  for (const auto& [what, bad] : cases) {
    // The init-capture gives the structured binding a name that the lambda can hold. It is a
    // reference into `cases`, which outlives the peer.
    ModulePeer peer([&frame = bad](PeerLink& link) { StreamThen(link, frame); });
    TModuleRecord module;
    ASSERT_EQ(peer.Open(module), NKM7_OK) << what;
    ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK) << what;
    std::vector<uint32_t> data(1000);
    std::vector<uint32_t> marks(1000);
    // The bad frame may already have been read by now, yet the 100 words ahead of it must still be
    // delivered. The error is kept for the next Recv.
    EXPECT_EQ(NKM7_Recv(&module, data.data(), marks.data(), 1000, 5000), 100) << what;
    int32_t count = 100;
    // The count goes in as the number of words to check. On a failed check it comes back as the
    // number of good words, as the later tests show with 0.
    EXPECT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_OK) << what;
    EXPECT_EQ(NKM7_Recv(&module, data.data(), marks.data(), 1000, 5000), NKM7_ERR_PROTOCOL) << what;
    EXPECT_EQ(NKM7_Close(&module), NKM7_OK) << what;
  }
}

// A marks push sent after the frames under test: once the record shows it,
// the reader has handled everything before it.
constexpr uint32_t kFence = 0x00070007u;

// Works as a fence because frames on one connection are read in the order they were sent.
void SendFence(PeerLink& link) {
  link.Send(wire::MakeFrame(MessageType::kMarks, 0, wire::MarksPush{kFence}));
}

// Polls for up to 1000 x 10 ms = 10 s. The library's reader writes TimeMarks while this runs,
// hence the atomic_ref. The field is not cleared afterwards, so a second fence with the same value
// in one test would appear to have arrived at once.
bool WaitForFence(TModuleRecord& module) {
  for (int i = 0; i < 1000; ++i) {
    if (std::atomic_ref<uint32_t>(module.TimeMarks).load() == kFence) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(FakePeerTest, ALateStartReplyDoesNotRestartAStoppedStream) {
  ModulePeer peer([](PeerLink& link) {
    FrameHeader start;
    FrameHeader stop;
    if (!link.Expect(MessageType::kStreamStart, start)) return;
    if (!link.Expect(MessageType::kStreamStop, stop)) return;  // after the start timed out
    // The stop is answered first and the start after it, so the reply to the start reaches a
    // client that has already given up on it and stopped. The block that follows would be stored
    // if that reply turned the stream on again.
    link.Reply(stop, wire::StatusReply{0});
    link.Reply(start, wire::StatusReply{0});
    link.SendStreamBlock(0, 100);
    SendFence(link);
    link.WaitForClose(5000);
  });
  TModuleRecord module;
  ASSERT_EQ(peer.Open(module), NKM7_OK);
  EXPECT_EQ(NKM7_StartStreamRead(&module), NKM7_ERR_TIMEOUT);
  EXPECT_EQ(NKM7_StopStreamRead(&module), NKM7_OK);
  // Without this wait, Recv could run before the late reply arrives and pass without testing
  // anything.
  ASSERT_TRUE(WaitForFence(module));
  std::vector<uint32_t> data(1000);
  std::vector<uint32_t> marks(1000);
  const auto before = std::chrono::steady_clock::now();
  // Allowed to wait 5000 but expected back within 1 s: "no stream" must be known at once, not
  // found out by waiting.
  EXPECT_EQ(NKM7_Recv(&module, data.data(), marks.data(), 1000, 5000), NKM7_ERR_NO_STREAM);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "waited for a stream";
  EXPECT_EQ(NKM7_Close(&module), NKM7_OK);
}

TEST_F(FakePeerTest, ALateStopReplyDoesNotStopTheNextStream) {
  ModulePeer peer([](PeerLink& link) {
    FrameHeader start;
    FrameHeader stop;
    if (!link.Expect(MessageType::kStreamStart, start)) return;
    link.Reply(start, wire::StatusReply{0});
    if (!link.Expect(MessageType::kStreamStop, stop)) return;
    // Overwrites `start` with the header of the second request, so the next reply answers the new
    // stream. `stop` still holds the old request and is answered after it.
    if (!link.Expect(MessageType::kStreamStart, start)) return;  // after the stop timed out
    link.Reply(start, wire::StatusReply{0});
    link.Reply(stop, wire::StatusReply{0});
    link.SendStreamBlock(0, 100);
    SendFence(link);
    link.WaitForClose(5000);
  });
  TModuleRecord module;
  ASSERT_EQ(peer.Open(module), NKM7_OK);
  ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK);
  EXPECT_EQ(NKM7_StopStreamRead(&module), NKM7_ERR_TIMEOUT);
  std::vector<uint32_t> data(1000);
  std::vector<uint32_t> marks(1000);
  EXPECT_EQ(NKM7_Recv(&module, data.data(), marks.data(), 1000, 5000), NKM7_ERR_NO_STREAM)
      << "a stop that timed out still stops here";
  ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK);
  // The fence is sent after the late stop reply and the block, so by now the stream has survived
  // the reply and its 100 words should be there.
  ASSERT_TRUE(WaitForFence(module));
  ASSERT_EQ(NKM7_Recv(&module, data.data(), marks.data(), 100, 5000), 100);
  int32_t count = 100;
  EXPECT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_OK);
  EXPECT_EQ(NKM7_Close(&module), NKM7_OK);
}

TEST_F(FakePeerTest, ARingOverflowFailsTheCheckEvenWhenTheCounterHidesTheGap) {
  constexpr uint32_t kBlock = wire::kMaxStreamBlockWords;
  constexpr uint32_t kRing = 1u << 22;       // the library's ring, in words
  constexpr uint32_t kHidden = 1u << 20;     // a gap the 20-bit counter cannot see
  constexpr uint32_t kFilled = 0x00010001u;  // a marks push: everything before it is in
  std::atomic<bool> drained{false};
  ModulePeer peer([&](PeerLink& link) {
    FrameHeader start;
    if (!link.Expect(MessageType::kStreamStart, start)) return;
    link.Reply(start, wire::StatusReply{0});
    uint32_t counter = 0;
    // Sends 2^22 + 2^20 = 5242880 words while the client reads none. The ring keeps the first
    // 4194304, and the remaining 1048576 find no room.
    for (; counter < kRing + kHidden; counter += kBlock) link.SendStreamBlock(counter, kBlock);
    link.Send(wire::MakeFrame(MessageType::kMarks, 0, wire::MarksPush{kFilled}));
    // Holds back the last block until the ring has been emptied; sent earlier, it would be lost as
    // well and there would be no word after the gap to report it at.
    for (int i = 0; i < 1000 && !drained; ++i) std::this_thread::sleep_for(10ms);
    link.SendStreamBlock(counter, kBlock);
    link.WaitForClose(10000);
  });
  TModuleRecord module;
  ASSERT_EQ(peer.Open(module), NKM7_OK);
  ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK);
  for (int i = 0; i < 1000 && std::atomic_ref<uint32_t>(module.TimeMarks).load() != kFilled; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(std::atomic_ref<uint32_t>(module.TimeMarks).load(), kFilled);

  std::vector<uint32_t> data(kRing);
  std::vector<uint32_t> marks(kRing);
  ASSERT_EQ(NKM7_Recv(&module, data.data(), marks.data(), kRing, 5000),
            static_cast<int32_t>(kRing));
  int32_t count = kRing;
  EXPECT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_OK)
      << "the gap lies after these words";
  drained = true;
  ASSERT_EQ(NKM7_Recv(&module, data.data(), marks.data(), kBlock, 5000),
            static_cast<int32_t>(kBlock));
  count = kBlock;
  // The block starts at position 5242880, and both that and the expected 4194304 are 0 modulo
  // 2^20. The counter continues as if nothing were missing, so the loss must be found from the
  // positions.
  EXPECT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_ERR_DATA_CHECK);
  EXPECT_EQ(count, 0);
  int32_t index = -1;
  uint64_t lost = 0;
  ASSERT_EQ(NKM7_LostWords(&module, &index, &lost, 1), 1);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(lost, kHidden) << "the blocks the ring had no room for";
  uint64_t in_ring = 0;
  ASSERT_EQ(NKM7_LostWordsInRing(&module, &in_ring, 1), 1);
  EXPECT_EQ(in_ring, kHidden) << "the server sent them all: the client fell behind";
  NKM7_Close(&module);
}

// Words the server skips and words the ring had no room for, at one place and
// at two, in one packet: each place says how many of its words the ring lost.
TEST_F(FakePeerTest, APacketWithAFullRingAndServerSkipsTellsWhichWordsTheRingLost) {
  constexpr uint32_t kBlock = wire::kMaxStreamBlockWords;
  constexpr uint32_t kRing = 1u << 22;
  constexpr uint32_t kFilled = 0x00010001u;
  constexpr uint32_t kDropped = 3 * kBlock;  // the ring full: sent, no room
  constexpr uint64_t kSkipWhileFull = 7;     // never sent, at the same place
  constexpr uint64_t kSkipAfter = 5;         // never sent, later in the packet
  std::atomic<bool> drained{false};
  ModulePeer peer([&](PeerLink& link) {
    FrameHeader start;
    if (!link.Expect(MessageType::kStreamStart, start)) return;
    link.Reply(start, wire::StatusReply{0});
    uint64_t position = 0;
    for (; position < kRing + kDropped; position += kBlock) link.SendStreamBlock(position, kBlock);
    position += kSkipWhileFull;
    // The ring is still full, so this block is lost too. That makes four blocks sent without room,
    // with a skip of 7 words among them, and the whole range forms one gap.
    link.SendStreamBlock(position, kBlock);
    position += kBlock;
    link.Send(wire::MakeFrame(MessageType::kMarks, 0, wire::MarksPush{kFilled}));
    for (int i = 0; i < 1000 && !drained; ++i) std::this_thread::sleep_for(10ms);
    link.SendStreamBlock(position, kBlock);
    // Starts 5 words after the end of the previous block, which puts a second gap inside the same
    // packet.
    link.SendStreamBlock(position + kBlock + kSkipAfter, kBlock);
    link.WaitForClose(10000);
  });
  TModuleRecord module;
  ASSERT_EQ(peer.Open(module), NKM7_OK);
  ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK);
  for (int i = 0; i < 1000 && std::atomic_ref<uint32_t>(module.TimeMarks).load() != kFilled; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(std::atomic_ref<uint32_t>(module.TimeMarks).load(), kFilled);

  std::vector<uint32_t> data(kRing);
  std::vector<uint32_t> marks(kRing);
  ASSERT_EQ(NKM7_Recv(&module, data.data(), marks.data(), kRing, 5000),
            static_cast<int32_t>(kRing));
  int32_t count = kRing;
  ASSERT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_OK);
  drained = true;
  // Both blocks are taken in one Recv, so that one check has to report two places.
  ASSERT_EQ(NKM7_Recv(&module, data.data(), marks.data(), 2 * kBlock, 5000),
            static_cast<int32_t>(2 * kBlock));
  count = 2 * kBlock;
  EXPECT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_ERR_DATA_CHECK);
  EXPECT_EQ(count, 0);
  int32_t index[2] = {-1, -1};
  uint64_t lost[2] = {};
  ASSERT_EQ(NKM7_LostWords(&module, index, lost, 2), 2);
  EXPECT_EQ(index[0], 0);
  // The gap runs from kRing to kRing + 4 x kBlock + 7: three dropped blocks, the 7 skipped words
  // and the fourth dropped block.
  EXPECT_EQ(lost[0], kDropped + kSkipWhileFull + kBlock);
  EXPECT_EQ(index[1], static_cast<int32_t>(kBlock));
  EXPECT_EQ(lost[1], kSkipAfter);
  // The value 99 marks entries that were not written, since 0 is a valid answer here.
  uint64_t in_ring[3] = {99, 99, 99};
  ASSERT_EQ(NKM7_LostWordsInRing(&module, in_ring, 1), 2) << "counts the places past the table";
  EXPECT_EQ(in_ring[1], 99u) << "nothing written past the table";
  ASSERT_EQ(NKM7_LostWordsInRing(&module, in_ring, 3), 2);
  EXPECT_EQ(in_ring[0], uint64_t{kDropped} + kBlock) << "the skip of the server is not the ring's";
  EXPECT_EQ(in_ring[1], 0u) << "the server never sent these";
  EXPECT_EQ(in_ring[2], 99u) << "nothing written past the places";
  // A null table with size 0 is a way to ask for the number of places alone.
  EXPECT_EQ(NKM7_LostWordsInRing(&module, nullptr, 0), 2);

  // A packet that passes has no places, in either function.
  ASSERT_EQ(NKM7_Recv(&module, data.data(), marks.data(), 0, 0), 0);
  // An empty packet passes the check, and that success clears the places left by the failed one.
  count = 0;
  EXPECT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_OK);
  EXPECT_EQ(NKM7_LostWordsInRing(&module, nullptr, 0), 0);
  NKM7_Close(&module);
}

TEST_F(FakePeerTest, BlocksTheOldStreamLostLastAreNoLossOfTheStreamStartedAfterIt) {
  constexpr uint32_t kBlock = wire::kMaxStreamBlockWords;
  constexpr uint32_t kRing = 1u << 22;
  constexpr uint32_t kFilled = 0x00010001u;
  ModulePeer peer([&](PeerLink& link) {
    FrameHeader start;
    if (!link.Expect(MessageType::kStreamStart, start)) return;
    link.Reply(start, wire::StatusReply{0});
    // The ring full, and one block more that it has no room for.
    uint64_t position = 0;
    // The `<=` is deliberate: the block at position kRing is the one that no longer fits.
    for (; position <= kRing; position += kBlock) link.SendStreamBlock(position, kBlock);
    link.Send(wire::MakeFrame(MessageType::kMarks, 0, wire::MarksPush{kFilled}));
    if (!link.Expect(MessageType::kStreamStart, start)) return;
    link.Reply(start, wire::StatusReply{0});
    link.SendStreamBlock(0, 64);
    link.WaitForClose(10000);
  });
  TModuleRecord module;
  ASSERT_EQ(peer.Open(module), NKM7_OK);
  ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK);
  for (int i = 0; i < 1000 && std::atomic_ref<uint32_t>(module.TimeMarks).load() != kFilled; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(std::atomic_ref<uint32_t>(module.TimeMarks).load(), kFilled);
  // The stream is started again without a stop, and with the old ring neither read nor checked.
  // Both its words and its pending count of lost words must go, or the first new word would be
  // reported with a loss of one block before it.
  ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK);
  std::vector<uint32_t> data(64);
  std::vector<uint32_t> marks(64);
  ASSERT_EQ(NKM7_Recv(&module, data.data(), marks.data(), 64, 5000), 64);
  int32_t count = 64;
  EXPECT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_OK);
  EXPECT_EQ(NKM7_LostWords(&module, nullptr, nullptr, 0), 0);
  NKM7_Close(&module);
}

// The server skips whole blocks for a client that falls behind; whatever the
// number, the check fails where the words are missing and says how many.
TEST_F(FakePeerTest, EverySkipTheServerMakesIsALossWithItsExactCount) {
  constexpr uint32_t kBlock = 64;
  constexpr uint64_t kServerBlock = wire::kMaxStreamBlockWords;
  std::vector<uint64_t> skips;
  // Covers gaps of 1 to 64 full server blocks. With the three added below there are 67 skips.
  for (uint64_t blocks = 1; blocks <= 64; ++blocks) skips.push_back(blocks * kServerBlock);
  skips.push_back(uint64_t{1} << 20);  // the counter's whole range: it comes back in step
  skips.push_back(uint64_t{2} << 20);
  skips.push_back(1);
  ModulePeer peer([&](PeerLink& link) {
    FrameHeader start;
    if (!link.Expect(MessageType::kStreamStart, start)) return;
    link.Reply(start, wire::StatusReply{0});
    uint64_t position = 0;
    link.SendStreamBlock(position, kBlock);
    for (const uint64_t skip : skips) {
      // A block's position is where the previous one ended plus the skip, so after the first block
      // (0 to 63) a skip of 1 would put the next at 65.
      position += kBlock + skip;
      link.SendStreamBlock(position, kBlock);
    }
    // Two places in one packet: a gap before its second block and its third.
    link.SendStreamBlock(position += kBlock + (uint64_t{1} << 20), kBlock);
    link.SendStreamBlock(position += kBlock, kBlock);
    link.SendStreamBlock(position += kBlock + 5, kBlock);
    link.WaitForClose(10000);
  });
  TModuleRecord module;
  ASSERT_EQ(peer.Open(module), NKM7_OK);
  ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK);
  std::vector<uint32_t> data(3 * kBlock);
  std::vector<uint32_t> marks(3 * kBlock);
  // Taking exactly one block at a time keeps each gap at the start of a packet, where its index is
  // 0.
  ASSERT_EQ(NKM7_Recv(&module, data.data(), marks.data(), kBlock, 5000), int32_t{kBlock});
  int32_t count = kBlock;
  ASSERT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_OK);
  for (const uint64_t skip : skips) {
    ASSERT_EQ(NKM7_Recv(&module, data.data(), marks.data(), kBlock, 5000), int32_t{kBlock});
    count = kBlock;
    EXPECT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_ERR_DATA_CHECK)
        << skip;
    EXPECT_EQ(count, 0) << skip;
    int32_t index = -1;
    uint64_t lost = 0;
    ASSERT_EQ(NKM7_LostWords(&module, &index, &lost, 1), 1) << skip;
    EXPECT_EQ(index, 0) << skip;
    // Each loss must equal its own skip, so after a failed check the library has to continue from
    // the new position and not add up earlier gaps.
    EXPECT_EQ(lost, skip);
    uint64_t in_ring = 99;
    ASSERT_EQ(NKM7_LostWordsInRing(&module, &in_ring, 1), 1) << skip;
    // The whole test sends 1 + 67 + 3 = 71 blocks of 64, or 4544 words, far below the 2^22 the
    // ring holds, so no loss can be the ring's.
    EXPECT_EQ(in_ring, 0u) << "the server never sent them, the ring had room: " << skip;
  }
  ASSERT_EQ(NKM7_Recv(&module, data.data(), marks.data(), 3 * kBlock, 5000), int32_t{3 * kBlock});
  count = 3 * kBlock;
  EXPECT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_ERR_DATA_CHECK);
  EXPECT_EQ(count, 0);
  int32_t index[3] = {-1, -1, -1};
  uint64_t lost[3] = {};
  ASSERT_EQ(NKM7_LostWords(&module, index, lost, 1), 2) << "counts the places past the table";
  ASSERT_EQ(NKM7_LostWords(&module, index, lost, 3), 2);
  EXPECT_EQ(index[0], 0);
  EXPECT_EQ(lost[0], uint64_t{1} << 20);
  // The second block follows the first without a gap, so the next place is at the third block,
  // index 2 x 64 = 128.
  EXPECT_EQ(index[1], int32_t{2 * kBlock});
  EXPECT_EQ(lost[1], 5u);
  EXPECT_EQ(index[2], -1) << "nothing written past the places";
  NKM7_Close(&module);
}

}  // namespace
}  // namespace nkm::libs_test
