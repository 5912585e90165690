// libnkm7api against a real crate server with the demo layout.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "guard_words.h"
#include "nkm7api.h"
#include "nkmapi.h"
#include "server_fixture.h"

namespace nkm::libs_test {
namespace {

using namespace std::chrono_literals;

// Drives the module library through its public C calls against a crate server run by the fixture,
// with faults injected by JSON control requests. A typical test opens a record, sets a rate,
// starts the stream, receives into a guarded Packet and has ProcessData check the words. Records
// are tied to their address, so several tests copy, wipe or reinitialise one and watch which error
// code comes back. The library updates TimeMarks from a thread of its own, so while a record is
// open that field is read through LoadTimeMarks.
constexpr char kCrate[NKM_SERIAL_LENGTH] = "NKM-0001";
constexpr int32_t kCounterSlot = 3;  // NKM7, counter pattern

// The field is a plain integer in a C record, so the atomic_ref is what keeps this read from being
// a data race with the library's store. The upper 16 bits count start marks and the lower 16
// second marks: two start marks alone read 0x00020000.
uint32_t LoadTimeMarks(TModuleRecord& module) {
  return std::atomic_ref<uint32_t>(module.TimeMarks).load();
}

// A byte-for-byte copy of a record whose TimeMarks the reader thread may be
// storing meanwhile: that field is read the way the program reads it.
void CopyRecord(TModuleRecord& to, TModuleRecord& from) {
  std::memcpy(&to, &from, offsetof(TModuleRecord, TimeMarks));
  // The second piece resumes at LibraryPrivate1, so a new field placed between TimeMarks and
  // LibraryPrivate1 would be copied by neither memcpy.
  std::memcpy(reinterpret_cast<uint8_t*>(&to) + offsetof(TModuleRecord, LibraryPrivate1),
              reinterpret_cast<const uint8_t*>(&from) + offsetof(TModuleRecord, LibraryPrivate1),
              sizeof from - offsetof(TModuleRecord, LibraryPrivate1));
  to.TimeMarks = LoadTimeMarks(from);
}

// Polls until the condition holds or a few seconds pass.
template <class Condition>
bool Eventually(Condition condition) {
  // 400 rounds of 10 ms make at least 4 seconds, plus whatever the condition itself takes.
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the final sleep, so a condition that came true during it still counts.
  return condition();
}

// Data and mark tables with guards, as the program's receive buffers.
struct Packet {
  // Each table gets 16 guard words on both sides: Packet(100) allocates 132 words, of which 16 to
  // 115 are the caller's.
  explicit Packet(std::size_t words) : data(words + 2 * kGuards), marks(words + 2 * kGuards) {
    // The usable middle is filled with the guard as well, so words written past a short packet but
    // still inside the table are noticed.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = marks[i] = kGuard;
  }
  uint32_t* Data() { return data.data() + kGuards; }
  uint32_t* Marks() { return marks.data() + kGuards; }
  // Nothing written before index 0 nor at or after index `written`.
  bool WroteOnly(std::size_t written) const {
    // For WroteOnly(7), entries 16 to 22 are exempt and the rest must still hold the guard in both
    // tables. The exempt words are not examined, so this says nothing about whether they were
    // written.
    for (std::size_t i = 0; i < data.size(); ++i) {
      const bool inside = i >= kGuards && i < kGuards + written;
      if (!inside && (data[i] != kGuard || marks[i] != kGuard)) return false;
    }
    return true;
  }
  static constexpr std::size_t kGuards = 16;
  static constexpr uint32_t kGuard = 0xC0FFEE11u;
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;
};

class ModuleLibraryTest : public ServerTest {
 protected:
  // Returns the code instead of asserting on it, so tests can expect a failure. The Init comes
  // first, which means that calling this on an open record closes that record's module before
  // opening it again.
  int32_t Open(TModuleRecord& module, const char* serial = kCrate, int32_t slot = kCounterSlot,
               uint16_t server_port = 0) {
    NKM7_Init(&module);
    // Port 0 stands for the fixture's own server.
    return NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, server_port ? server_port : port(),
                     serial, slot);
  }
  // An ASSERT that fails in here leaves only this helper; the calling test carries on and meets
  // the missing stream at its next Recv.
  void StartStream(TModuleRecord& module, double rate) {
    module.StreamRate = rate;
    ASSERT_EQ(NKM7_Config(&module), NKM7_OK);
    ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK);
  }
  int32_t Control(const std::string& json) { return server_->Control(json); }
};

TEST_F(ModuleLibraryTest, OpensReadsThePortAndCloses) {
  TModuleRecord module;
  // Filled with ones so that the defaults checked below must come from Init and not from memory
  // that happened to be zero.
  std::memset(&module, 0xFF, sizeof module);
  NKM7_Init(&module);
  EXPECT_EQ(module.StreamRate, 1000.0);
  EXPECT_EQ(module.SecondMarkMode, NKM7_MARK_INTERNAL);
  EXPECT_EQ(module.StartMarkMode, NKM7_MARK_INTERNAL);
  EXPECT_EQ(module.TimeMarks, 0u);

  ASSERT_EQ(Open(module), NKM7_OK);
  // A sentinel: a different value afterwards shows that ReadPort wrote through the pointer.
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(NKM7_ReadPort(&module, &value), NKM7_OK);
  EXPECT_NE(value, 0xDEADBEEFu);
  EXPECT_EQ(NKM7_ReadPort(&module, nullptr), NKM7_ERR_BAD_ARGUMENT);
  // Calls the library directly, because the Open helper would run Init first and so close the
  // record this line needs open.
  EXPECT_EQ(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, kCounterSlot),
            NKM7_ERR_ALREADY_OPEN);
  EXPECT_EQ(NKM7_Close(&module), NKM7_OK);
  // A closed record is refused as bad, whereas one that is initialised but not open gets
  // NKM7_ERR_NOT_OPEN.
  EXPECT_EQ(NKM7_Close(&module), NKM7_ERR_BAD_RECORD);
  EXPECT_EQ(NKM7_Init(nullptr), NKM7_ERR_BAD_RECORD);
}

TEST_F(ModuleLibraryTest, OpenErrorsLeaveTheRecordUsable) {
  struct Case {
    const char* what;
    const char* serial;
    int32_t slot;
    // When false, the open goes to a port with no listener, so any expected code other than
    // NKM7_ERR_CONNECT must have been decided before connecting.
    bool reachable;
    int32_t expected;
  };
  const Case cases[] = {
      // A bad slot is refused before any traffic: no server listens there.
      {"slot 0", kCrate, 0, false, NKM7_ERR_BAD_SLOT},
      {"slot 17", kCrate, 17, false, NKM7_ERR_BAD_SLOT},
      {"slot -1", kCrate, -1, false, NKM7_ERR_BAD_SLOT},
      {"null serial", nullptr, 3, false, NKM7_ERR_BAD_ARGUMENT},
      {"nothing listens", kCrate, 3, false, NKM7_ERR_CONNECT},
      {"unknown crate", "NO-SUCH-CRATE", 3, true, NKM7_ERR_UNKNOWN_CRATE},
      {"other module type", kCrate, 1, true, NKM7_ERR_NO_MODULE},
      {"empty slot", kCrate, 2, true, NKM7_ERR_NO_MODULE},
  };
  const uint16_t nobody = UnusedPort();
  for (const Case& c : cases) {
    TModuleRecord module;
    EXPECT_EQ(Open(module, c.serial, c.slot, c.reachable ? port() : nobody), c.expected) << c.what;
    // A failed open leaves the record initialised: Close finds it not open, and the direct
    // NKM7_Open that follows succeeds without a new Init.
    EXPECT_EQ(NKM7_Close(&module), NKM7_ERR_NOT_OPEN) << c.what;
    EXPECT_EQ(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, kCounterSlot), NKM7_OK)
        << c.what;
    // Gives the module back; while it is held, another open of it would answer
    // NKM7_ERR_MODULE_BUSY.
    NKM7_Close(&module);
  }
}

TEST_F(ModuleLibraryTest, ABusyModuleIsOpenAllTheSame) {
  TModuleRecord first;
  TModuleRecord second;
  ASSERT_EQ(Open(first), NKM7_OK);
  // This code comes with an open record, unlike the failures in the test above: the calls below
  // work on it, and it has to be closed like any other.
  ASSERT_EQ(Open(second), NKM7_ERR_MODULE_BUSY);
  uint32_t value;
  EXPECT_EQ(NKM7_ReadPort(&second, &value), NKM7_OK);
  EXPECT_EQ(NKM7_Close(&second), NKM7_OK);
  EXPECT_EQ(NKM7_Close(&first), NKM7_OK);

  // Once released, the module is free again: Close let it go.
  ASSERT_EQ(Open(first), NKM7_OK);
  // And so does an Init on the open record.
  NKM7_Init(&first);
  // The plain OK, where a held module would answer busy, proves that Init released it.
  ASSERT_EQ(Open(second), NKM7_OK);
  NKM7_Close(&second);
}

TEST_F(ModuleLibraryTest, ConfigChecksLocallyAndTakesTheModulesRate) {
  TModuleRecord module;
  ASSERT_EQ(Open(module), NKM7_OK);
  // The next Config that reaches the server fails: the local refusals below
  // must not be the ones that reach it.
  ASSERT_EQ(Control(R"({"command":"fail","operation":"config","code":-12,"count":1})"), 0);

  // The accepted range is 1 to 20000000, and 0.5 and 20000001 lie just outside it. NaN needs its
  // own case because it compares false with both limits, so a test for "too small or too large"
  // alone would let it pass.
  const double bad_rates[] = {std::nan(""), 0.0,        0.5,
                              -1.0,         20000001.0, std::numeric_limits<double>::infinity()};
  for (double rate : bad_rates) {
    module.StreamRate = rate;
    EXPECT_EQ(NKM7_Config(&module), NKM7_ERR_BAD_RATE) << rate;
  }
  module.StreamRate = 1000;
  // Pairs of SecondMarkMode and StartMarkMode. Modes run from 0 to 2, and each field is wrong on
  // its own in at least one pair, so checking only one of them would show.
  const int32_t bad_modes[][2] = {{-1, 0}, {0, 3}, {3, 3}, {0, -1}};
  for (const auto& modes : bad_modes) {
    module.SecondMarkMode = modes[0];
    module.StartMarkMode = modes[1];
    EXPECT_EQ(NKM7_Config(&module), NKM7_ERR_BAD_MODE) << modes[0] << " " << modes[1];
  }
  module.SecondMarkMode = module.StartMarkMode = NKM7_MARK_INTERNAL;
  // This valid Config meets the failure armed above. Had one of the refused calls reached the
  // server, it would have used up that single failure and this call would return OK.
  EXPECT_EQ(NKM7_Config(&module), NKM7_ERR_SERVER);

  // The rate asked for and the rate the record holds afterwards: Config writes back a whole
  // number, so 1234.4 becomes 1234 and 999.5 goes up to 1000.
  const double rates[][2] = {{1, 1}, {1234.4, 1234}, {999.5, 1000}, {20000000, 20000000}};
  for (const auto& rate : rates) {
    module.StreamRate = rate[0];
    EXPECT_EQ(NKM7_Config(&module), NKM7_OK);
    EXPECT_EQ(module.StreamRate, rate[1]) << rate[0];
  }
  NKM7_Close(&module);
}

TEST_F(ModuleLibraryTest, AStartAfterAnotherClientChangedTheRateStartsNothing) {
  TModuleRecord slow;
  TModuleRecord fast;
  ASSERT_EQ(Open(slow), NKM7_OK);
  ASSERT_EQ(Open(fast), NKM7_ERR_MODULE_BUSY);
  slow.StreamRate = 1000;
  ASSERT_EQ(NKM7_Config(&slow), NKM7_OK);
  // Both records are open on one module, so this replaces the 1000 that the other client
  // configured.
  fast.StreamRate = 100000;
  ASSERT_EQ(NKM7_Config(&fast), NKM7_OK);

  // The start is refused instead of streaming at a rate this client did not ask for, and the Recv
  // below confirms that no stream came into being.
  EXPECT_EQ(NKM7_StartStreamRead(&slow), NKM7_ERR_SETTINGS_IN_USE);
  uint32_t data[4];
  uint32_t marks[4];
  EXPECT_EQ(NKM7_Recv(&slow, data, marks, 4, 0), NKM7_ERR_NO_STREAM);

  ASSERT_EQ(NKM7_StartStreamRead(&fast), NKM7_OK);
  // Set again so that the comparison below has a known value: with the other client's stream
  // running, Config must fail without writing the module's rate into the record.
  slow.StreamRate = 1000;
  EXPECT_EQ(NKM7_Config(&slow), NKM7_ERR_SETTINGS_IN_USE);
  EXPECT_EQ(slow.StreamRate, 1000) << "left alone on failure";
  NKM7_Close(&fast);
  NKM7_Close(&slow);
}

TEST_F(ModuleLibraryTest, KeepsTimeMarksCurrent) {
  TModuleRecord module;
  ASSERT_EQ(Open(module), NKM7_OK);
  ASSERT_EQ(NKM7_Config(&module), NKM7_OK);
  ASSERT_EQ(NKM7_MakeStartMark(&module), NKM7_OK);
  ASSERT_EQ(NKM7_MakeStartMark(&module), NKM7_OK);
  // Two start marks in the upper half and no second marks in the lower. Polling spares the test
  // from relying on the count being there as soon as the call returns.
  EXPECT_TRUE(Eventually([&] { return LoadTimeMarks(module) == 0x00020000u; }))
      << std::hex << LoadTimeMarks(module);
  ASSERT_EQ(NKM7_StartSecondMark(&module), NKM7_OK);
  EXPECT_TRUE(Eventually([&] { return (LoadTimeMarks(module) & 0xFFFF) >= 1; }));
  EXPECT_EQ(NKM7_StopSecondMark(&module), NKM7_OK);
  // Second marks only move the lower half, so the start count must still be 2.
  EXPECT_EQ(LoadTimeMarks(module) >> 16, 2u);
  NKM7_Close(&module);
}

TEST_F(ModuleLibraryTest, StreamsPacketsThatPassTheDataCheck) {
  TModuleRecord module;
  ASSERT_EQ(Open(module), NKM7_OK);
  Packet packet(30000);
  EXPECT_EQ(NKM7_Recv(&module, packet.Data(), packet.Marks(), 10, 100), NKM7_ERR_NO_STREAM);
  StartStream(module, 200000);
  for (int i = 0; i < 3; ++i) {
    // 30000 words at 200000 a second take about 0.15 s, so the 5 s time-out matters only if the
    // stream stalls.
    ASSERT_EQ(NKM7_Recv(&module, packet.Data(), packet.Marks(), 30000, 5000), 30000);
    // The count goes in as the number of words to check and comes back as the number that passed,
    // so it has to be set again before each call.
    int32_t count = 30000;
    EXPECT_EQ(NKM7_ProcessData(&module, packet.Data(), packet.Marks(), &count), NKM7_OK);
    EXPECT_EQ(count, 30000);
    EXPECT_TRUE(packet.WroteOnly(30000));
  }
  // A shorter packet writes no further than asked.
  Packet small(100);
  // Only 7 of the 100 usable words are asked for; the other 93 still hold the guard, so an overrun
  // by a single word shows.
  ASSERT_EQ(NKM7_Recv(&module, small.Data(), small.Marks(), 7, 5000), 7);
  EXPECT_TRUE(small.WroteOnly(7));
  int32_t count = 7;
  EXPECT_EQ(NKM7_ProcessData(&module, small.Data(), small.Marks(), &count), NKM7_OK);

  EXPECT_EQ(NKM7_StopStreamRead(&module), NKM7_OK);
  EXPECT_EQ(NKM7_Recv(&module, packet.Data(), packet.Marks(), 10, 100), NKM7_ERR_NO_STREAM);

  // A new stream starts its counter afresh.
  ASSERT_EQ(NKM7_StartStreamRead(&module), NKM7_OK);
  ASSERT_EQ(NKM7_Recv(&module, packet.Data(), packet.Marks(), 1000, 5000), 1000);
  // The lowest possible counter value on the first word shows that the new stream does not go on
  // from where the stopped one was.
  EXPECT_EQ(packet.Marks()[0] & NKM7_MARK_COUNTER_MASK, 0u);
  count = 1000;
  EXPECT_EQ(NKM7_ProcessData(&module, packet.Data(), packet.Marks(), &count), NKM7_OK);
  EXPECT_EQ(NKM7_Close(&module), NKM7_OK) << "with the stream running";
}

TEST_F(ModuleLibraryTest, APacketLargerThanTheLibrarysBufferArrivesWhole) {
  // 5 << 20 is 5242880 words against 4194304 in the ring, so the packet can only arrive whole if
  // Recv empties the ring while the stream is still filling it.
  constexpr int32_t kWords = 5 << 20;  // above the 2^22 words the ring holds
  Packet packet(kWords);
  TModuleRecord module;
  ASSERT_EQ(Open(module), NKM7_OK);
  // A rate a sanitizer build on a busy machine still drains: a receiver that
  // falls behind loses blocks at the server, and this test is about the ring.
  StartStream(module, 1000000);
  // At 1000000 words a second this takes a little over 5 s, well inside the 20 s allowed.
  ASSERT_EQ(NKM7_Recv(&module, packet.Data(), packet.Marks(), kWords, 20000), kWords);
  int32_t count = kWords;
  EXPECT_EQ(NKM7_ProcessData(&module, packet.Data(), packet.Marks(), &count), NKM7_OK);
  EXPECT_EQ(count, kWords);
  EXPECT_TRUE(packet.WroteOnly(kWords));
  NKM7_Close(&module);
}

TEST_F(ModuleLibraryTest, ReceiveTimesOutWithAPartialPacket) {
  TModuleRecord module;
  ASSERT_EQ(Open(module), NKM7_OK);
  StartStream(module, 1000);
  Packet packet(5000);
  // About 300 words arrive in 300 ms at this rate. A time-out with some data returns the number of
  // words received, not an error, and those words still pass the check.
  const int32_t received = NKM7_Recv(&module, packet.Data(), packet.Marks(), 5000, 300);
  EXPECT_GT(received, 0);
  EXPECT_LT(received, 5000);
  EXPECT_TRUE(packet.WroteOnly(static_cast<std::size_t>(received)));
  int32_t count = received;
  EXPECT_EQ(NKM7_ProcessData(&module, packet.Data(), packet.Marks(), &count), NKM7_OK);
  EXPECT_EQ(count, received);
  // Asking for no words gives 0 and is not an error.
  EXPECT_EQ(NKM7_Recv(&module, packet.Data(), packet.Marks(), 0, 100), 0);
  NKM7_Close(&module);
}

TEST_F(ModuleLibraryTest, DataCheckCatchesADroppedAndACorruptedWord) {
  struct Case {
    const char* command;
    // How many words from the start of the packet pass before the fault; ProcessData is expected
    // to report this number.
    int32_t good;
    int32_t places_lost;  // a corrupted word arrived: nothing lost
  };
  const Case cases[] = {{"drop_word", 1000, 1}, {"corrupt_word", 1500, 0}};
  for (const Case& c : cases) {
    TModuleRecord module;
    ASSERT_EQ(Open(module), NKM7_OK);
    // Armed before the stream starts, so the fault is already in place when the first word is
    // sent.
    ASSERT_EQ(Control(std::string(R"({"command":")") + c.command + R"(","after":)" +
                      std::to_string(c.good) + "}"),
              0);
    StartStream(module, 100000);
    Packet packet(4000);
    ASSERT_EQ(NKM7_Recv(&module, packet.Data(), packet.Marks(), 4000, 5000), 4000);
    int32_t count = 4000;
    EXPECT_EQ(NKM7_ProcessData(&module, packet.Data(), packet.Marks(), &count), NKM7_ERR_DATA_CHECK)
        << c.command;
    // The count is also the index of the first bad word: with 1500 good words, 0 to 1499 passed
    // and word 1500 failed.
    EXPECT_EQ(count, c.good) << c.command;
    int32_t index = -1;
    uint64_t words = 0;
    // Returns the number of places where words went missing, with room for one here. The corrupted
    // word gives 0 places, which is why index and words are looked at only for the dropped one.
    ASSERT_EQ(NKM7_LostWords(&module, &index, &words, 1), c.places_lost) << c.command;
    // Starts at 99 so that the 0 expected below must have been written by the call. It separates
    // words lost in the library's own ring from words that never reached it.
    uint64_t in_ring = 99;
    ASSERT_EQ(NKM7_LostWordsInRing(&module, &in_ring, 1), c.places_lost) << c.command;
    if (c.places_lost > 0) {
      EXPECT_EQ(index, c.good) << c.command;
      EXPECT_EQ(words, 1u) << c.command;
      EXPECT_EQ(in_ring, 0u) << c.command << ": the server dropped it";
    }
    // One fault fails one check: the next packet goes on from this one.
    ASSERT_EQ(NKM7_Recv(&module, packet.Data(), packet.Marks(), 4000, 5000), 4000);
    count = 4000;
    EXPECT_EQ(NKM7_ProcessData(&module, packet.Data(), packet.Marks(), &count), NKM7_OK)
        << c.command;
    NKM7_Close(&module);
  }
}

TEST_F(ModuleLibraryTest, ProcessDataRefusesBadArguments) {
  TModuleRecord module;
  ASSERT_EQ(Open(module), NKM7_OK);
  uint32_t words[4] = {};
  // A refused count must come back unchanged, hence a value that no successful check could return.
  int32_t count = -5;
  EXPECT_EQ(NKM7_ProcessData(&module, words, words, &count), NKM7_ERR_BAD_ARGUMENT);
  EXPECT_EQ(count, -5);
  EXPECT_EQ(NKM7_ProcessData(&module, words, words, nullptr), NKM7_ERR_BAD_ARGUMENT);
  count = 2;
  EXPECT_EQ(NKM7_ProcessData(&module, nullptr, words, &count), NKM7_ERR_BAD_ARGUMENT);
  // No stream is running in this test, so getting NKM7_ERR_BAD_ARGUMENT here also shows that the
  // arguments are looked at before the stream is.
  EXPECT_EQ(NKM7_Recv(&module, words, words, -1, 100), NKM7_ERR_BAD_ARGUMENT);
  EXPECT_EQ(NKM7_Recv(&module, words, words, 4, -1), NKM7_ERR_BAD_ARGUMENT);
  EXPECT_EQ(NKM7_Recv(&module, nullptr, words, 4, 100), NKM7_ERR_BAD_ARGUMENT);
  int32_t index = 0;
  uint64_t lost = 0;
  EXPECT_EQ(NKM7_LostWords(&module, &index, &lost, -1), NKM7_ERR_BAD_ARGUMENT);
  EXPECT_EQ(NKM7_LostWords(&module, nullptr, &lost, 1), NKM7_ERR_BAD_ARGUMENT);
  EXPECT_EQ(NKM7_LostWords(&module, &index, nullptr, 1), NKM7_ERR_BAD_ARGUMENT);
  // With room for 0 places the tables may be null, although the same null pointers are refused
  // above when the room is 1.
  EXPECT_EQ(NKM7_LostWords(&module, nullptr, nullptr, 0), 0) << "no packet checked yet";
  EXPECT_EQ(NKM7_LostWordsInRing(&module, &lost, -1), NKM7_ERR_BAD_ARGUMENT);
  EXPECT_EQ(NKM7_LostWordsInRing(&module, nullptr, 1), NKM7_ERR_BAD_ARGUMENT);
  EXPECT_EQ(NKM7_LostWordsInRing(&module, nullptr, 0), 0) << "no packet checked yet";
  NKM7_Close(&module);
}

TEST_F(ModuleLibraryTest, AServerKilledMidStreamHandsOverWhatCameThenFails) {
  TModuleRecord module;
  ASSERT_EQ(Open(module), NKM7_OK);
  StartStream(module, 1000000);
  // Lets roughly 100000 words out before the kill, far fewer than the 2000000 asked for below, so
  // the receive is bound to come up short.
  std::this_thread::sleep_for(100ms);
  server_->Kill();
  Packet packet(2000000);
  const auto before = std::chrono::steady_clock::now();
  // What had already arrived is handed over first as a short packet; only the next Recv reports
  // the lost connection.
  const int32_t received = NKM7_Recv(&module, packet.Data(), packet.Marks(), 2000000, 20000);
  EXPECT_GT(received, 0);
  EXPECT_LT(received, 2000000);
  int32_t count = received;
  EXPECT_EQ(NKM7_ProcessData(&module, packet.Data(), packet.Marks(), &count), NKM7_OK);
  EXPECT_EQ(NKM7_Recv(&module, packet.Data(), packet.Marks(), 10, 20000), NKM7_ERR_CONNECTION_LOST);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "did not wait out the time-out";
  uint32_t value;
  EXPECT_EQ(NKM7_ReadPort(&module, &value), NKM7_ERR_CONNECTION_LOST);
  // A lost connection does not close the record: it still has to be closed, and that succeeds
  // without a server.
  EXPECT_EQ(NKM7_Close(&module), NKM7_OK);
}

TEST_F(ModuleLibraryTest, HandsOnTheCodesTheServerAnswers) {
  struct Case {
    const char* operation;
    int32_t code;
    int32_t (*call)(TModuleRecord*);
  };
  // ReadPort needs a lambda because it takes a second argument; the other functions already fit
  // the pointer. The code -99 has no name in this table and must still reach the caller unchanged.
  const Case cases[] = {
      {"read_port", NKM7_ERR_MODULE_FAULT,
       [](TModuleRecord* m) {
         uint32_t value;
         return NKM7_ReadPort(m, &value);
       }},
      {"make_start_mark", NKM7_ERR_NO_RESOURCES, NKM7_MakeStartMark},
      {"start_second_mark", NKM7_ERR_SERVER, NKM7_StartSecondMark},
      {"stop_second_mark", -99, NKM7_StopSecondMark},
      {"stream_start", NKM7_ERR_MODULE_FAULT, NKM7_StartStreamRead},
  };
  TModuleRecord module;
  ASSERT_EQ(Open(module), NKM7_OK);
  for (const Case& c : cases) {
    ASSERT_EQ(Control(std::string(R"({"command":"fail","count":1,"operation":")") + c.operation +
                      R"(","code":)" + std::to_string(c.code) + "}"),
              0);
    // The failure is armed for one call, so the first must return the injected code and the second
    // must succeed, which shows that an error answer does not cost the connection.
    EXPECT_EQ(c.call(&module), c.code) << c.operation;
    EXPECT_EQ(c.call(&module), NKM7_OK) << c.operation;
  }
  ASSERT_EQ(Control(R"({"command":"disconnect"})"), 0);
  uint32_t value;
  // Polled because the library may notice the broken connection only some time after the control
  // request returns; reads that still succeed until then are no failure.
  EXPECT_TRUE(
      Eventually([&] { return NKM7_ReadPort(&module, &value) == NKM7_ERR_CONNECTION_LOST; }));
  NKM7_Close(&module);
}

TEST_F(ModuleLibraryTest, RefusesRecordsThatAreNotOpenHere) {
  TModuleRecord zeroed{};
  TModuleRecord initialised;
  NKM7_Init(&initialised);
  TModuleRecord open;
  ASSERT_EQ(Open(open), NKM7_OK);
  TModuleRecord copy;
  // The same bytes at another address, with the original still open, so nothing but the address
  // gives the copy away.
  CopyRecord(copy, open);
  TModuleRecord closed;
  // Uses another crate, so opening and closing it does not interfere with the module held above.
  ASSERT_EQ(Open(closed, "NKM-0002", 1), NKM7_OK);
  NKM7_Close(&closed);

  uint32_t words[4] = {};
  int32_t count = 0;
  using Call = int32_t (*)(TModuleRecord*, uint32_t*, int32_t*);
  // The wrappers give the calls one signature, so each bad record can be put through all of them
  // in one loop. NKM7_Open is tried separately below, since an initialised record is exactly what
  // it accepts.
  const Call calls[] = {
      [](TModuleRecord* m, uint32_t*, int32_t*) { return NKM7_Close(m); },
      [](TModuleRecord* m, uint32_t*, int32_t*) { return NKM7_Config(m); },
      [](TModuleRecord* m, uint32_t*, int32_t*) { return NKM7_MakeStartMark(m); },
      [](TModuleRecord* m, uint32_t*, int32_t*) { return NKM7_StartSecondMark(m); },
      [](TModuleRecord* m, uint32_t*, int32_t*) { return NKM7_StopSecondMark(m); },
      [](TModuleRecord* m, uint32_t* w, int32_t*) { return NKM7_ReadPort(m, w); },
      [](TModuleRecord* m, uint32_t*, int32_t*) { return NKM7_StartStreamRead(m); },
      [](TModuleRecord* m, uint32_t*, int32_t*) { return NKM7_StopStreamRead(m); },
      [](TModuleRecord* m, uint32_t* w, int32_t*) { return NKM7_Recv(m, w, w, 4, 10); },
      [](TModuleRecord* m, uint32_t* w, int32_t* c) { return NKM7_ProcessData(m, w, w, c); },
  };
  struct Case {
    const char* what;
    TModuleRecord* module;
    int32_t expected;
  };
  const Case cases[] = {
      {"null", nullptr, NKM7_ERR_BAD_RECORD},
      {"all zero", &zeroed, NKM7_ERR_BAD_RECORD},
      {"closed", &closed, NKM7_ERR_BAD_RECORD},
      {"copy of an open record", &copy, NKM7_ERR_BAD_RECORD},
      {"initialised, not open", &initialised, NKM7_ERR_NOT_OPEN},
  };
  for (const Case& c : cases) {
    // Close comes first and the remaining calls still expect the same code, so a refused call must
    // not change the state of the record.
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      EXPECT_EQ(calls[i](c.module, words, &count), c.expected) << c.what << ", call " << i;
    }
  }
  EXPECT_EQ(NKM7_Open(&zeroed, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, 3), NKM7_ERR_BAD_RECORD);
  EXPECT_EQ(NKM7_Open(&copy, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, 3), NKM7_ERR_BAD_RECORD);
  uint32_t value;
  // Close and Open were among the calls tried on the copy, and none of them may have reached the
  // original's session.
  EXPECT_EQ(NKM7_ReadPort(&open, &value), NKM7_OK) << "the original is untouched by its copy";
  NKM7_Close(&open);
}

TEST_F(ModuleLibraryTest, InitClosesTheModuleOpenAtItsAddressWhateverItsPrivateBytesHold) {
  TModuleRecord module;
  ASSERT_EQ(Open(module), NKM7_OK);
  // With these bytes wiped the record no longer looks open, so Init has to find the module by the
  // record's address.
  std::memset(module.LibraryPrivate0, 0, sizeof module.LibraryPrivate0);
  NKM7_Init(&module);
  EXPECT_EQ(NKM7_Close(&module), NKM7_ERR_NOT_OPEN);
  TModuleRecord other;
  EXPECT_EQ(Open(other), NKM7_OK) << "the module is still held";
  NKM7_Close(&other);
}

// Caller misuse, but well defined: an Init beside other calls on the same
// record closes what is open and leaves a record every call can read.
TEST_F(ModuleLibraryTest, InitBesideOtherCallsOnTheSameRecordIsWellDefined) {
  TModuleRecord module;
  ASSERT_EQ(Open(module), NKM7_OK);
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::thread caller([&] {
    while (!done) {
      uint32_t value;
      for (int32_t result :
           {NKM7_ReadPort(&module, &value), NKM7_Config(&module), NKM7_MakeStartMark(&module)}) {
        // Which code comes back depends on where a call lands between Init and Open: not open in
        // between, or a lost connection if Init closes the session under it. All four are accepted
        // and anything else is counted.
        if (result != NKM7_OK && result != NKM7_ERR_NOT_OPEN && result != NKM7_ERR_BAD_RECORD &&
            result != NKM7_ERR_CONNECTION_LOST) {
          ++unexpected;
        }
      }
      // Init resets this field, so the read runs beside a write from the other thread.
      LoadTimeMarks(module);
    }
  });
  for (int i = 0; i < 20; ++i) {
    NKM7_Init(&module);
    // Expects OK and not busy in each round, so the Init before it must have let the module go
    // completely.
    EXPECT_EQ(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, kCounterSlot),
              NKM7_OK);
  }
  done = true;
  caller.join();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(NKM7_Close(&module), NKM7_OK);
}

TEST_F(ModuleLibraryTest, CallsFromManyThreadsAreSafe) {
  // Records of their own, opened and closed over and over at once.
  std::vector<std::thread> openers;
  std::atomic<int> failures{0};
  // Each thread has a slot to itself, so none of them should see the busy code, which would count
  // as a failure here. The slot is captured by value because the loop variable is gone while the
  // thread still runs.
  for (int32_t slot : {3, 4, 8}) {
    openers.emplace_back([&, slot] {
      for (int i = 0; i < 20; ++i) {
        TModuleRecord module;
        NKM7_Init(&module);
        uint32_t value;
        if (NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, slot) != NKM7_OK ||
            NKM7_ReadPort(&module, &value) != NKM7_OK || NKM7_Close(&module) != NKM7_OK) {
          ++failures;
        }
      }
    });
  }
  // One record shared: port reads and marks beside a stream being received.
  TModuleRecord shared;
  ASSERT_EQ(Open(shared, "NKM-0002", 1), NKM7_OK);
  StartStream(shared, 100000);
  std::atomic<bool> receiving{true};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (receiving) {
        uint32_t value;
        if (NKM7_ReadPort(&shared, &value) != NKM7_OK) ++failures;
        if (NKM7_MakeStartMark(&shared) != NKM7_OK) ++failures;
        LoadTimeMarks(shared);
      }
    });
  }
  Packet packet(5000);
  for (int i = 0; i < 20; ++i) {
    // 5000 words at 100000 a second take about 50 ms, so the 20 packets keep the stream and the
    // three callers working on the same record for about a second.
    int32_t count = NKM7_Recv(&shared, packet.Data(), packet.Marks(), 5000, 5000);
    EXPECT_EQ(count, 5000);
    EXPECT_EQ(NKM7_ProcessData(&shared, packet.Data(), packet.Marks(), &count), NKM7_OK);
  }
  // The callers must have finished before the closer below starts: a call on the closed record
  // would be counted as a failure. The joins also make the count final before it is checked.
  receiving = false;
  for (std::thread& caller : callers) caller.join();
  for (std::thread& opener : openers) opener.join();
  EXPECT_EQ(failures, 0);

  // A close from another thread ends a receive that waits.
  std::thread closer([&] {
    // Gives the receive time to start waiting. Its 2000000 words would take about 20 s at this
    // rate, so a return within 10 s has to come from the close.
    std::this_thread::sleep_for(200ms);
    NKM7_Close(&shared);
  });
  Packet big(2000000);
  const auto before = std::chrono::steady_clock::now();
  const int32_t received = NKM7_Recv(&shared, big.Data(), big.Marks(), 2000000, 20000);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  // Only the upper bound is checked, because the interrupted receive may return a short packet or
  // an error code.
  EXPECT_LT(received, 2000000);
  closer.join();
  // The null pointer would be a bad argument on an open record, as in the first test; getting
  // NKM7_ERR_BAD_RECORD shows that the record is checked first.
  EXPECT_EQ(NKM7_ReadPort(&shared, nullptr), NKM7_ERR_BAD_RECORD);
}

}  // namespace
}  // namespace nkm::libs_test
