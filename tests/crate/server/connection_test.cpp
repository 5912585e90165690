// Connections of a server running in this process, so that a test can make
// one client's handler throw (through the server's frame hook) and read the
// log as it is written: whatever ends one connection ends it alone, once.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "net/server.h"
#include "protocol_helpers.h"
#include "sim/layout.h"
#include "sim/log.h"
#include "sim/simulation.h"

namespace nkm::test {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps log lines in memory for the test thread to search while the server's thread is still
// writing them. The mutex guards the lines on both sides and is not recursive, so a method that
// holds it must not call another that locks it.
class RecordingLog : public server::Log {
 public:
  void Line(std::string_view text) override {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
  }
  std::size_t Count(const std::string& part) const {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts lines, not occurrences: a line that holds the part twice still adds one.
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  // Polls every 5 ms until a line holds the part or the time is up. The lines are searched before
  // the clock is read, so a line already written is found even with a timeout of 0.
  bool WaitFor(const std::string& part, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Count takes and releases the mutex on each round, which lets the server's thread add lines
    // between two looks.
    while (Count(part) == 0) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::string Text() const {
    const std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The demo layout served on an ephemeral loopback port by a thread of its own.
class InProcessServer {
 public:
  // Port 0 asks the system for a free port, which is read back below for Connect to use. The hook
  // is installed and the server started before the thread runs the loop, so no frame can be
  // handled without the hook.
  explicit InProcessServer(server::FrameHook hook)
      : server_(io_, simulation_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    server_.set_frame_hook(std::move(hook));
    server_.Start();
    port_ = server_.local_endpoint().port();
    // An exception leaving a thread's function would end the whole process. It is caught here and
    // kept as a flag, so the test can report it as an ordinary failure.
    thread_ = std::thread([this] {
      try {
        io_.run();
      } catch (...) {
        escaped_ = true;
      }
    });
  }
  ~InProcessServer() {
    // Posted so that the server is stopped on the thread that runs its loop, not alongside its
    // handlers. Stopping the context afterwards makes run() return even if work remains, which the
    // join below depends on. If an exception already ended the loop, this handler does not run and
    // the join returns at once.
    asio::post(io_, [this] {
      server_.Stop();
      io_.stop();
    });
    thread_.join();
    // A server whose loop an exception left is stopped from here.
    if (escaped_) server_.Stop();
  }

  void Connect(WireClient& client, ClientRole role) const {
    std::string error;
    ASSERT_TRUE(client.ConnectAs(role, "127.0.0.1", port_, 5000, error)) << error;
  }
  const RecordingLog& log() const { return log_; }
  bool escaped() const { return escaped_; }

 private:
  // The order of these members matters: the simulation is built on the context and the log, and
  // the server on the context and the simulation. Destruction runs in reverse, so each outlives
  // what was built on it.
  asio::io_context io_;
  RecordingLog log_;
  server::Simulation simulation_{io_, server::DemoLayout(), log_, false};
  server::Server server_;
  uint16_t port_ = 0;
  std::atomic<bool> escaped_{false};
  std::thread thread_;
};

// Marks the one request on which the hook throws; the other requests in the test must not carry
// this id.
constexpr uint32_t kThrowingRequest = 0xDEAD0001;

TEST(Connections, AnExceptionInOneClientsHandlerClosesThatClientAlone) {
  InProcessServer server([](const server::Session&, const wire::FrameHeader& header) {
    if (header.request_id == kThrowingRequest) throw std::runtime_error("injected by the test");
  });
  WireClient streamer;
  WireClient reader;
  WireClient victim;
  // The order of connecting fixes the numbers in the log: the victim comes third and is therefore
  // "client 3" in the checks below.
  server.Connect(streamer, ClientRole::kModuleClient);
  server.Connect(reader, ClientRole::kModuleClient);
  server.Connect(victim, ClientRole::kModuleClient);
  // The stream and the reader's open module are set up before the exception, so that the checks at
  // the end show whether work already under way survived it.
  StartStream(streamer, 100000);
  ASSERT_EQ(OpenModule(reader, "NKM-0002", 1), 0);
  ASSERT_EQ(OpenModule(victim, "NKM-0001", 8), 0);

  ASSERT_TRUE(victim.SendBytes(
      wire::MakeFrame(MessageType::kReadPort, kThrowingRequest, wire::EmptyRequest{})));
  // The client seeing its connection close does not prove that the log line is written yet, so the
  // disconnect is waited for separately before the lines are counted.
  EXPECT_TRUE(victim.WaitForClose(3000));
  EXPECT_TRUE(server.log().WaitFor("client 3 disconnected", 3000)) << server.log().Text();
  EXPECT_EQ(server.log().Count("client 3 (127.0.0.1:"), 1u) << server.log().Text();
  EXPECT_EQ(server.log().Count("): closed: internal error: injected by the test"), 1u)
      << server.log().Text();
  EXPECT_FALSE(server.escaped()) << "the exception left the server's loop";

  StreamCapture capture;
  ReadStream(streamer, 50000, 5000, capture);
  EXPECT_GE(capture.data.size(), 50000u) << "the stream goes on";
  // The result equals the size of the capture when no word is broken, so this covers everything
  // that was received.
  EXPECT_EQ(FirstBrokenWord(capture), capture.data.size());
  EXPECT_EQ(ReadPort(reader), 0xA5A55A5Au) << "the reader goes on";
  WireClient next;
  server.Connect(next, ClientRole::kModuleClient);
  EXPECT_EQ(OpenModule(next, "NKM-0001", 8), 0) << "the victim's module was released";
}

TEST(Connections, AClientPastItsReplyLimitIsClosedOnceAndHandlesNothingAfter) {
  const std::string closed_line = "does not read its replies";
  // These are declared before the server, so they outlive the loop thread whose hook uses them.
  // They are atomic because the test thread sets the id and the log pointer while the hook may be
  // reading them.
  std::atomic<uint64_t> flooder_id{0};
  std::atomic<uint64_t> handled_after_close{0};
  std::atomic<const RecordingLog*> log{nullptr};
  InProcessServer server([&](const server::Session& session, const wire::FrameHeader&) {
    const RecordingLog* lines = log.load();
    // Counts a flooder's request only if the closing line is already in the log when the hook sees
    // it. While the log pointer is null or the id is still 0, nothing is counted.
    if (session.id() == flooder_id && lines != nullptr && lines->Count(closed_line) > 0) {
      ++handled_after_close;
    }
  });
  // The hook is made before the server exists, so it cannot be given the server's log at that
  // point and gets it through this pointer.
  log = &server.log();
  WireClient bystander;
  server.Connect(bystander, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(bystander, "NKM-0002", 1), 0);
  // Set before the flooder connects, so the hook knows it from its first frame. The bystander took
  // number 1, so the next client is 2.
  flooder_id = 2;
  WireClient flooder;
  server.Connect(flooder, ClientRole::kCrateClient);

  const auto request = wire::MakeFrame(MessageType::kListCrates, 9, wire::EmptyRequest{});
  // Many small requests go out in one send, and the replies are never read, so they pile up on the
  // server's side. All 300 bursts would ask for 1,228,800 replies, about 81 MB at 66 bytes each.
  std::vector<uint8_t> burst;
  for (int i = 0; i < 4096; ++i) burst.insert(burst.end(), request.begin(), request.end());
  // Each reply is 66 bytes: 300 bursts of 4096 are far past the server's limit,
  // however much the socket buffers hold. The send fails once it closes.
  for (int i = 0; i < 300 && server.log().Count(closed_line) == 0 && flooder.SendBytes(burst);
       ++i) {
  }
  ASSERT_TRUE(server.log().WaitFor(closed_line, 10000)) << server.log().Text();
  EXPECT_TRUE(flooder.WaitForClose(5000));
  EXPECT_TRUE(server.log().WaitFor("client 2 disconnected", 3000));
  // Requests still waiting when the limit is passed must not each report the closing again.
  EXPECT_EQ(server.log().Count(closed_line), 1u) << server.log().Text();
  EXPECT_EQ(handled_after_close, 0u) << "requests read before the close were carried out";
  EXPECT_EQ(ReadPort(bystander), 0xA5A55A5Au);
}

}  // namespace
}  // namespace nkm::test
