// What the headers promise about threads, where no other test shows it: calls
// of the crate library on records of their own and on one shared record at
// once, a close that waits for the call running on its record, module records
// of their own streaming at once, and on one module record a request that
// does not wait for a receive, and a stream stop that ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fake_peer.h"
#include "nkm/wire/messages.h"
#include "nkm7api.h"
#include "nkmapi.h"
#include "server_fixture.h"

namespace nkm::libs_test {
namespace {

using namespace std::chrono_literals;

using Serials = char[NKM_MAX_CRATES][NKM_SERIAL_LENGTH];
constexpr int32_t kDemoCrates = 3;

class LibraryThreadsTest : public ServerTest {};

TEST_F(LibraryThreadsTest, CrateRecordsOfTheirOwnAndOneSharedRecordRunAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        TCrateChannel channel;
        NKM_Init(&channel);
        Serials serials = {};
        if (NKM_Open(&channel) != NKM_OK || NKM_GetCrates(&channel, serials) != kDemoCrates ||
            NKM_Close(&channel) != NKM_OK) {
          ++failures;
        }
      }
    });
  }
  TCrateChannel shared;
  NKM_Init(&shared);
  std::memcpy(shared.CrateSerial, "NKM-0001", 8);
  ASSERT_EQ(NKM_Open(&shared), NKM_OK);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        uint16_t codes[NKM_SLOT_COUNT] = {};
        if (NKM_GetCrateModules(&shared, codes) != NKM_OK || codes[2] != NKM_CODE_NKM7) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(NKM_Close(&shared), NKM_OK);
}

TEST(CrateLibraryThreads, CloseWaitsForTheCallRunningOnItsRecord) {
  std::atomic<bool> replied{false};
  FakePeer peer([&](PeerLink& link) {
    wire::FrameHeader request;
    if (!link.AcceptHello() || !link.Expect(wire::MessageType::kListCrates, request)) return;
    std::this_thread::sleep_for(300ms);
    wire::ListCratesReply reply;
    reply.serials.push_back(wire::Serial{'C', '1'});
    replied = true;
    link.Reply(request, reply);
    link.WaitForClose(5000);
  });
  TCrateChannel channel;
  NKM_Init(&channel);
  channel.ServerPort = peer.port();
  ASSERT_EQ(NKM_Open(&channel), NKM_OK);
  std::atomic<int32_t> listed{-100};
  std::thread caller([&] {
    Serials serials = {};
    listed = NKM_GetCrates(&channel, serials);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(NKM_Close(&channel), NKM_OK);
  EXPECT_TRUE(replied) << "the close did not wait for the reply the call waited for";
  caller.join();
  EXPECT_EQ(listed, 1) << "the call the close waited for got its reply";
  Serials serials = {};
  EXPECT_EQ(NKM_GetCrates(&channel, serials), NKM_ERR_BAD_RECORD);
}

TEST_F(LibraryThreadsTest, ModuleRecordsOfTheirOwnStreamAtOnce) {
  constexpr int32_t kPacket = 5000;
  std::atomic<int> failures{0};
  std::vector<std::thread> streams;
  for (const int32_t slot : {3, 8}) {  // counter and random patterns
    streams.emplace_back([&, slot] {
      TModuleRecord module;
      NKM7_Init(&module);
      module.StreamRate = 100000;
      if (NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port(), "NKM-0001", slot) != NKM7_OK ||
          NKM7_Config(&module) != NKM7_OK || NKM7_StartStreamRead(&module) != NKM7_OK) {
        ++failures;
        NKM7_Close(&module);
        return;
      }
      std::vector<uint32_t> data(kPacket);
      std::vector<uint32_t> marks(kPacket);
      for (int i = 0; i < 4; ++i) {
        int32_t count = NKM7_Recv(&module, data.data(), marks.data(), kPacket, 5000);
        if (count != kPacket ||
            NKM7_ProcessData(&module, data.data(), marks.data(), &count) != NKM7_OK) {
          ++failures;
        }
      }
      if (NKM7_StopStreamRead(&module) != NKM7_OK || NKM7_Close(&module) != NKM7_OK) ++failures;
    });
  }
  for (std::thread& stream : streams) stream.join();
  EXPECT_EQ(failures, 0) << "a stream lost or took in words of the other";
}

// The other thread reads the port while the receive waits, then stops the
// stream: a port read that queued behind the receive would hold the stop back
// until the receive's time-out.
TEST_F(LibraryThreadsTest, ARequestDoesNotWaitForAReceiveAndAStreamStopEndsIt) {
  TModuleRecord module;
  NKM7_Init(&module);
  ASSERT_EQ(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port(), "NKM-0001", 3), NKM7_OK);
  ASSERT_EQ(NKM7_Config(&module), NKM7_OK);  // 1000 words/s
  ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK);
  std::atomic<int32_t> read{-100};
  std::atomic<int32_t> stopped{-100};
  std::thread other([&] {
    std::this_thread::sleep_for(300ms);
    uint32_t value = 0;
    read = NKM7_ReadPort(&module, &value);
    stopped = NKM7_StopStreamRead(&module);
  });
  constexpr int32_t kWanted = 100000;  // 100 s of words
  std::vector<uint32_t> data(kWanted);
  std::vector<uint32_t> marks(kWanted);
  const auto before = std::chrono::steady_clock::now();
  const int32_t received = NKM7_Recv(&module, data.data(), marks.data(), kWanted, 20000);
  const auto waited = std::chrono::steady_clock::now() - before;
  other.join();
  EXPECT_EQ(read, NKM7_OK);
  EXPECT_EQ(stopped, NKM7_OK);
  EXPECT_LT(waited, 10s) << "the receive waited out its time-out";
  EXPECT_GT(received, 0) << "the words that came before the stop";
  EXPECT_LT(received, kWanted);
  int32_t count = received;
  EXPECT_EQ(NKM7_ProcessData(&module, data.data(), marks.data(), &count), NKM7_OK);
  EXPECT_EQ(NKM7_Recv(&module, data.data(), marks.data(), 1, 20000), NKM7_ERR_NO_STREAM);
  EXPECT_EQ(NKM7_Close(&module), NKM7_OK);
}

}  // namespace
}  // namespace nkm::libs_test
