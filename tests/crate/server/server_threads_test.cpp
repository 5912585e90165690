// The server on a pool of threads: streams, marks, control and a disconnect
// fault all at once, across connections that run on different threads. The
// sanitizer builds (ThreadSanitizer above all) are what this is for; the
// checks are what every stream and holder must see whatever the interleaving.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "protocol_helpers.h"

namespace nkm::test {
namespace {

// Low enough that a sanitizer build keeps up on two cores.
constexpr double kRate = 200000;
constexpr std::size_t kWords = 200000;

TEST(ServerThreads, StreamsMarksControlAndADisconnectAtOnce) {
  CheckedServer server({"--threads", "4"});
  // Two holders of one module stream; a third makes its start marks.
  WireClient streams[3];
  server.Connect(streams[0], ClientRole::kModuleClient);
  server.Connect(streams[1], ClientRole::kModuleClient);
  server.Connect(streams[2], ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(streams[0], "NKM-0001", 3), 0);
  ASSERT_EQ(OpenModule(streams[1], "NKM-0001", 3), -10);
  ASSERT_EQ(OpenModule(streams[2], "NKM-LONG-SERIAL1", 12), 0);
  WireClient marker;
  server.Connect(marker, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(marker, "NKM-0001", 3), -10);
  WireClient doomed;
  server.Connect(doomed, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(doomed, "NKM-0002", 1), 0);
  for (WireClient& client : streams) {
    ASSERT_EQ(Configure(client, kRate), 0);
    ASSERT_EQ(Call(client, MessageType::kStreamStart), 0);
  }

  std::atomic<bool> done{false};
  std::atomic<int> marks_made{0};
  std::thread marks([&] {
    while (!done) {
      if (Call(marker, MessageType::kMakeStartMark) == 0) ++marks_made;
      marker.pushes().clear();
    }
  });
  std::atomic<int> control_failures{0};
  std::thread control([&] {
    // Faults armed far beyond what streams here, then cleared: each reaches
    // every running stream of the module on that stream's own thread.
    const nlohmann::json requests[] = {
        {{"command", "drop_word"}, {"crate", "NKM-0001"}, {"slot", 3}, {"after", 1000000000}},
        {{"command", "stall"}, {"crate", "NKM-LONG-SERIAL1"}, {"ms", 5}, {"after", 1000000000}},
        {{"command", "status"}},
        {{"command", "clear"}}};
    while (!done) {
      for (const nlohmann::json& request : requests) {
        if (Control(server, request) != 0) ++control_failures;
      }
    }
  });
  nlohmann::json answer;
  ASSERT_EQ(Control(server, {{"command", "disconnect"}, {"crate", "NKM-0002"}}, &answer), 0);
  EXPECT_EQ(answer["closed"], 1);

  StreamCapture captures[3];
  std::thread readers[3];
  for (int i = 0; i < 3; ++i) {
    readers[i] = std::thread([&, i] { ReadStream(streams[i], kWords, 10000, captures[i]); });
  }
  for (std::thread& reader : readers) reader.join();
  done = true;
  marks.join();
  control.join();

  EXPECT_TRUE(doomed.WaitForClose(3000)) << "the disconnect fault ends its client";
  EXPECT_EQ(control_failures, 0);
  EXPECT_GT(marks_made, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_GE(captures[i].data.size(), kWords) << "stream " << i;
    EXPECT_EQ(FirstBrokenWord(captures[i]), captures[i].data.size()) << "stream " << i;
  }
  // Both holders count the marks of their module, and only they.
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(captures[i].time_marks.empty()) << "holder " << i;
    EXPECT_GT(captures[i].time_marks.back() >> 16, 0u) << "holder " << i;
  }
  for (uint32_t marks_seen : captures[2].time_marks) EXPECT_EQ(marks_seen, 0u);
}

TEST(ServerThreads, AServerThatGetsFewerThreadsThanAskedServesOnThoseItGot) {
  // Root is not held by a limit on processes: the server runs with nobody's
  // real user id (its files are still root's) and without the capabilities
  // that would lift the limit. Nobody then has three processes' room: the
  // server and two of its seven threads.
  std::vector<std::string> launcher;
  if (::geteuid() == 0) {
    launcher = {"setpriv", "--ruid=65534", "--bounding-set=-sys_resource,-sys_admin",
                "--inh-caps=-sys_resource,-sys_admin"};
  }
  launcher.insert(launcher.end(), {"prlimit", ::geteuid() == 0 ? "--nproc=3" : "--nproc=1", "--"});
  CheckedServer server({"--threads", "8"}, launcher);
  ASSERT_TRUE(server.running());
  EXPECT_TRUE(server.WaitForLog(" of the 8 threads asked for: ")) << server.Log();
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(client, "NKM-0001", 3), 0);
  ASSERT_EQ(Configure(client, kRate), 0);
  ASSERT_EQ(Call(client, MessageType::kStreamStart), 0);
  ASSERT_EQ(Call(client, MessageType::kStreamStop), 0);
}

}  // namespace
}  // namespace nkm::test
