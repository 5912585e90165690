// The byte-fed session without a socket: frames cut anywhere or packed
// together are answered the same, and control is refused to other hosts.
#include "sim/session.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "nkm/wire/le.h"
#include "nkm/wire/messages.h"

namespace nkm::server {
namespace {

// Feeds a Session raw request bytes and compares the reply frames it hands to its output. The
// first test builds one four-request conversation and replays it against a new Fixture and Session
// for every piece size, taking the replies to the undivided bytes as the reference. The second
// sends a single hello per session and looks at the status and at whether the session closed its
// output. The Simulation and the output are built before the Session that uses them, and the
// frames are read from the output afterwards.
class RecordingOutput : public SessionOutput {
 public:
  void SendFrame(std::vector<uint8_t>&& frame) override { frames.push_back(std::move(frame)); }
  void Close(bool) override { closed = true; }
  void StreamChanged() override {}
  bool HasRoomForBlock(std::size_t) override { return true; }
  std::vector<uint8_t> TakeBlockBuffer() override { return {}; }
  void SendBlock(std::vector<uint8_t>&&) override {}

  std::vector<std::vector<uint8_t>> frames;
  bool closed = false;
};

// Member order matters: simulation is built from io and log, so both must be declared before it,
// and it is destroyed before them.
struct Fixture {
  asio::io_context io;
  SilentLog log;
  Simulation simulation{io, DemoLayout(), log, false};
  RecordingOutput output;
};

// The hello comes first and the request ids run from 1 to 4, which lets the test check the order
// of the replies by id.
std::vector<uint8_t> CrateClientConversation() {
  std::vector<uint8_t> bytes;
  wire::AppendFrame(wire::MessageType::kHello, 1,
                    wire::HelloRequest{1, 1, wire::ClientRole::kCrateClient}, bytes);
  wire::AppendFrame(wire::MessageType::kListCrates, 2, wire::EmptyRequest{}, bytes);
  wire::OpenCrateRequest open;
  std::copy_n("NKM-0002", 8, open.serial.begin());
  wire::AppendFrame(wire::MessageType::kOpenCrate, 3, open, bytes);
  wire::AppendFrame(wire::MessageType::kGetCrateModules, 4, wire::EmptyRequest{}, bytes);
  return bytes;
}

// A new fixture for each call keeps a crate opened in one run from changing the replies of the
// next. The piece size must be above zero, or the loop would never advance.
std::vector<std::vector<uint8_t>> Answers(std::span<const uint8_t> bytes, std::size_t piece) {
  Fixture f;
  Session session(f.simulation, f.output, 1, "127.0.0.1:1", true);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // The last piece is cut to the bytes that remain.
    session.Feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
  }
  EXPECT_FALSE(f.output.closed);
  return f.output.frames;
}

TEST(Session, FramesCutAnywhereOrPackedTogetherGetTheSameAnswers) {
  const std::vector<uint8_t> bytes = CrateClientConversation();
  const auto whole = Answers(bytes, bytes.size());
  ASSERT_EQ(whole.size(), 4u);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    wire::FrameHeader header;
    ASSERT_EQ(wire::DecodeHeader(whole[i], header), wire::HeaderStatus::kOk);
    EXPECT_EQ(header.request_id, i + 1) << "answered in order";
    // The status is the first little-endian 32-bit value after the header.
    EXPECT_EQ(wire::LoadLe32(whole[i].data() + wire::kHeaderSize), 0u) << "status of reply " << i;
  }
  for (std::size_t piece : {1u, 5u, 12u, 13u}) EXPECT_EQ(Answers(bytes, piece), whole) << piece;
}

TEST(Session, ControlIsRefusedToAPeerOnAnotherHost) {
  Fixture f;
  Session session(f.simulation, f.output, 1, "192.0.2.7:4000", false);
  session.Feed(wire::MakeFrame(wire::MessageType::kHello, 1,
                               wire::HelloRequest{1, 1, wire::ClientRole::kControl}));
  ASSERT_EQ(f.output.frames.size(), 1u);
  wire::StatusReply reply;
  ASSERT_TRUE(
      wire::DecodeWholePayload(std::span(f.output.frames[0]).subspan(wire::kHeaderSize), reply));
  EXPECT_EQ(reply.status, -12);
  EXPECT_TRUE(f.output.closed);

  // A module client from there is served.
  RecordingOutput output;
  // This session shares the simulation but has its own output, since the first one is already
  // closed and holds a frame.
  Session module(f.simulation, output, 2, "192.0.2.7:4001", false);
  module.Feed(wire::MakeFrame(wire::MessageType::kHello, 1,
                              wire::HelloRequest{1, 1, wire::ClientRole::kModuleClient}));
  ASSERT_EQ(output.frames.size(), 1u);
  EXPECT_EQ(wire::LoadLe32(output.frames[0].data() + wire::kHeaderSize), 0u);
  EXPECT_FALSE(output.closed);
}

}  // namespace
}  // namespace nkm::server
