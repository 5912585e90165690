// What a client may hold of the server: its time to say Hello and to finish a
// frame, its part of the bytes held for unfinished frames, connections from
// one address, and descriptors. Each limit closes the one client past it, with
// one log line, and the others go on.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "protocol_helpers.h"

namespace nkm::test {
namespace {

std::size_t CountInLog(const ServerProcess& server, const std::string& text) {
  const std::string log = server.Log();
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// A frame header announcing `length` bytes of a ReadPort payload (which the
// server answers with wire::status::kProtocol once the frame is complete).
std::vector<uint8_t> HeaderAnnouncing(uint32_t id, uint32_t length) {
  std::vector<uint8_t> bytes(wire::kHeaderSize);
  wire::StoreLe16(&bytes[0], wire::kMagic);
  bytes[2] = 1;
  bytes[3] = static_cast<uint8_t>(MessageType::kReadPort);
  wire::StoreLe32(&bytes[4], id);
  wire::StoreLe32(&bytes[8], length);
  return bytes;
}

bool ConnectRaw(const ServerProcess& server, WireClient& client) {
  std::string error;
  return client.Connect("127.0.0.1", server.port(), 3000, error);
}

TEST(ServerLimits, AFrameOnceStartedMustBeCompleteByItsDeadline) {
  CheckedServer server({"--frame-timeout", "300"});
  WireClient bystander;
  server.Connect(bystander, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(bystander, "NKM-0002", 1), 0);

  // Idle between frames is no frame; a frame in two pieces well within the
  // deadline is answered.
  WireClient patient;
  server.Connect(patient, ClientRole::kModuleClient);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  std::vector<uint8_t> frame = HeaderAnnouncing(7, 1000);
  frame.resize(wire::kHeaderSize + 1000);
  ASSERT_TRUE(patient.SendBytes(std::span(frame).first(500)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(patient.SendBytes(std::span(frame).subspan(500)));
  ReceivedFrame reply;
  ASSERT_TRUE(patient.AwaitReply(7, reply, kReplyTimeoutMs));
  EXPECT_EQ(ReplyStatus(reply), -8);

  // Most of a large frame, then nothing.
  WireClient stalled;
  server.Connect(stalled, ClientRole::kModuleClient);
  std::vector<uint8_t> most = HeaderAnnouncing(8, 1000000);
  most.resize(wire::kHeaderSize + 900000);
  ASSERT_TRUE(stalled.SendBytes(most));
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled.WaitForClose(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(250));
  EXPECT_TRUE(server.WaitForLog("client 3 (127.0.0.1:"));
  EXPECT_TRUE(server.WaitForLog("closed: frame not completed within 300 ms (")) << server.Log();
  EXPECT_TRUE(server.WaitForLog("client 3 disconnected"));
  EXPECT_EQ(CountInLog(server, "frame not completed"), 1u);
  EXPECT_EQ(ReadPort(bystander), 0xA5A55A5Au);
  EXPECT_EQ(Call(patient, MessageType::kReadPort), -3) << "no module open, but served";
}

TEST(ServerLimits, UnfinishedFramesOfAllClientsShareOneCap) {
  // Room for one unfinished 700 kB frame, not for two.
  CheckedServer server({"--max-buffered-bytes", "1100000"});
  WireClient bystander;
  server.Connect(bystander, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(bystander, "NKM-0002", 1), 0);
  WireClient first;
  WireClient second;
  server.Connect(first, ClientRole::kModuleClient);
  server.Connect(second, ClientRole::kModuleClient);
  std::vector<uint8_t> frame = HeaderAnnouncing(5, 800000);
  frame.resize(wire::kHeaderSize + 800000);
  const std::size_t held = wire::kHeaderSize + 700000;
  ASSERT_TRUE(first.SendBytes(std::span(frame).first(held)));
  ASSERT_TRUE(second.SendBytes(std::span(frame).first(held)));

  ASSERT_TRUE(
      server.WaitForLog("closed: unfinished frames of all clients would pass 1100000 bytes"))
      << server.Log();
  EXPECT_EQ(CountInLog(server, "unfinished frames of all clients"), 1u);
  // Whichever came second is closed; the other finishes its frame.
  const bool first_closed = server.Log().find("client 2 (127.0.0.1:") != std::string::npos;
  WireClient& closed = first_closed ? first : second;
  WireClient& kept = first_closed ? second : first;
  EXPECT_TRUE(closed.WaitForClose(3000));
  ASSERT_TRUE(kept.SendBytes(std::span(frame).subspan(held)));
  ReceivedFrame reply;
  ASSERT_TRUE(kept.AwaitReply(5, reply, kReplyTimeoutMs));
  EXPECT_EQ(ReplyStatus(reply), -8);
  // What the closed one held is given back: the kept one may start another.
  ASSERT_TRUE(kept.SendBytes(frame));
  ASSERT_TRUE(kept.AwaitReply(5, reply, kReplyTimeoutMs));
  EXPECT_EQ(ReadPort(bystander), 0xA5A55A5Au);
}

TEST(ServerLimits, AConnectionThatSaysNoHelloIsClosedAtTheDeadline) {
  CheckedServer server({"--hello-timeout", "300"});
  WireClient silent;
  ASSERT_TRUE(ConnectRaw(server, silent));
  WireClient greeted;
  server.Connect(greeted, ClientRole::kModuleClient);
  EXPECT_TRUE(silent.WaitForClose(3000));
  EXPECT_TRUE(server.WaitForLog("client 1 (127.0.0.1:")) << server.Log();
  EXPECT_TRUE(server.WaitForLog("): closed: no Hello within 300 ms")) << server.Log();
  EXPECT_TRUE(server.WaitForLog("client 1 disconnected"));
  // Past the deadline by now, and served all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(OpenModule(greeted, "NKM-0002", 1), 0);
  EXPECT_EQ(ReadPort(greeted), 0xA5A55A5Au);
  EXPECT_EQ(CountInLog(server, "no Hello within"), 1u);
}

TEST(ServerLimits, ConnectionsFromOneAddressAreCapped) {
  CheckedServer server({"--max-connections-per-peer", "4"});
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<WireClient>());
    server.Connect(*clients.back(), ClientRole::kModuleClient);
  }
  for (int i = 0; i < 3; ++i) {
    WireClient refused;
    ASSERT_TRUE(ConnectRaw(server, refused)) << "the system takes it into the backlog";
    EXPECT_TRUE(refused.WaitForClose(3000)) << i;
  }
  EXPECT_TRUE(server.WaitForLog("connections from 127.0.0.1 refused: 4 open from there already"))
      << server.Log();
  EXPECT_EQ(CountInLog(server, "refused: 4 open"), 1u) << "logged once, not per connection";
  EXPECT_EQ(CountInLog(server, " connected from "), 4u) << "the refused ones are no clients";
  EXPECT_EQ(OpenModule(*clients[0], "NKM-0002", 1), 0) << "those open go on";

  clients.pop_back();
  EXPECT_TRUE(server.WaitForLog("connections from 127.0.0.1 taken again (3 refused)"))
      << server.Log();
  WireClient next;
  server.Connect(next, ClientRole::kModuleClient);
  EXPECT_EQ(OpenModule(next, "NKM-0001", 3), 0);
}

TEST(ServerLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  CheckedServer server({}, {"prlimit", "--nofile=64:512", "--"});
  EXPECT_TRUE(server.WaitForLog("descriptor limit 512 (raised from 64)")) << server.Log();
  // Far more clients than the soft limit the server was started with.
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<WireClient>());
    std::string error;
    ASSERT_TRUE(clients.back()->ConnectAs(ClientRole::kCrateClient, "127.0.0.1", server.port(),
                                          2000, error))
        << "client " << i << ": " << error;
  }
  EXPECT_EQ(Call(*clients.back(), MessageType::kListCrates), 0);
  EXPECT_EQ(CountInLog(server, "accept failing"), 0u);
}

TEST(ServerLimits, AcceptOutOfDescriptorsIsLoggedOnceAndRecovers) {
  CheckedServer server({}, {"prlimit", "--nofile=48:48", "--"});
  {
    // One connection served and gone before the descriptors run out:
    // UndefinedBehaviorSanitizer checks a connection's type at its end, the
    // first time with a descriptor of its own, and would fail for want of one.
    WireClient first;
    server.Connect(first, ClientRole::kModuleClient);
  }
  ASSERT_TRUE(server.WaitForLog("client 1 disconnected"));
  // More connections than descriptors: the rest wait in the backlog.
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 60; ++i) {
    clients.push_back(std::make_unique<WireClient>());
    ASSERT_TRUE(ConnectRaw(server, *clients.back())) << i;
  }
  ASSERT_TRUE(server.WaitForLog("accept failing: Too many open files")) << server.Log();
  // Long enough for several retries, each once logged before.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(CountInLog(server, "accept failing"), 1u) << server.Log();

  clients.resize(20);
  WireClient next;
  std::string error;
  ASSERT_TRUE(next.ConnectAs(ClientRole::kModuleClient, "127.0.0.1", server.port(), 5000, error))
      << error << "\n"
      << server.Log();
  EXPECT_EQ(OpenModule(next, "NKM-0002", 1), 0);
  EXPECT_TRUE(server.WaitForLog("accept working again after ")) << server.Log();
  // The connections still in the backlog may run the descriptors out once
  // more before their clients' closes are seen, a time of its own: each time
  // is told once as it starts and once as it ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (CountInLog(server, "accept working again") != CountInLog(server, "accept failing") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(CountInLog(server, "accept working again"), CountInLog(server, "accept failing"))
      << server.Log();
}

}  // namespace
}  // namespace nkm::test
