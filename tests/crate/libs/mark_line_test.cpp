// A crate's mark line through the module library: a module whose source is 1
// drives its marks to the source-2 modules on its line, every stream of the
// crate counts its words on the crate's one clock, and so a mark falls on the
// word of its instant in each module that sees it. The modules count up from
// 0, so a data word is its own stream position, whatever a slow reader lost.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "nkm7api.h"
#include "nkmapi.h"
#include "sanitizer_build.h"
#include "server_fixture.h"

namespace nkm::libs_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kCrate[NKM_SERIAL_LENGTH] = "LINE-1";
constexpr int32_t kDriver = 3;
constexpr uint32_t kMarkFlags = NKM7_MARK_START_FLAG | NKM7_MARK_SECOND_FLAG;

// Slots 3, 4 and 8 on one line, 9 on a line of its own.
constexpr const char* kLayout = R"({"crates": [{"serial": "LINE-1", "slots": [
    {"slot": 3, "port": {"pattern": "counter"}},
    {"slot": 4, "port": {"pattern": "counter"}},
    {"slot": 8, "port": {"pattern": "counter"}},
    {"slot": 9, "port": {"pattern": "counter"}}],
  "mark_lines": [[3, 4, 8], [9]]}]})";

uint32_t LoadTimeMarks(TModuleRecord& module) {
  return std::atomic_ref<uint32_t>(module.TimeMarks).load();
}

template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// One module's stream: every marked word's position, read on a thread of its
// own until stopped.
struct Stream {
  struct Mark {
    uint32_t position;
    uint32_t flags;
  };
  TModuleRecord module;
  int32_t slot = 0;
  Clock::time_point start_before{};
  Clock::time_point start_after{};
  std::vector<Mark> marks;
  uint64_t lost = 0;  // words the reader never saw: it fell behind the stream
  std::thread reader;

  void Read(const std::atomic<bool>& stop) {
    constexpr int32_t kChunk = 1 << 18;
    std::vector<uint32_t> data(kChunk);
    std::vector<uint32_t> mark_words(kChunk);
    uint32_t next = 0;
    while (!stop) {
      const int32_t got = NKM7_Recv(&module, data.data(), mark_words.data(), kChunk, 20);
      if (got < 0) return;
      for (int32_t i = 0; i < got; ++i) {
        lost += data[i] - next;
        next = data[i] + 1;
        if ((mark_words[i] & kMarkFlags) != 0)
          marks.push_back({data[i], mark_words[i] & kMarkFlags});
      }
    }
  }
  std::vector<uint32_t> Positions(uint32_t flag) const {
    std::vector<uint32_t> positions;
    for (const Mark& mark : marks) {
      if ((mark.flags & flag) != 0) positions.push_back(mark.position);
    }
    return positions;
  }
};

class MarkLineTest : public ServerTest {
 protected:
  void SetUp() override {
    ::unsetenv("NKM_SERVER_ADDRESS");
    ::unsetenv("NKM_TIMEOUT_MS");
    // One file a test process: ctest runs these side by side, and another run
    // of the suite may share the folder.
    const std::string path =
        ::testing::TempDir() + "mark_line_layout-" + std::to_string(::getpid()) + ".json";
    std::ofstream(path) << kLayout;
    StartServer({"--config", path});
    // The server read it as it started.
    std::remove(path.c_str());
  }

  // Opens the slot with both mark sources and the rate set.
  void Open(TModuleRecord& module, int32_t slot, int32_t source, double rate = 1000) {
    NKM7_Init(&module);
    ASSERT_EQ(NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, port(), kCrate, slot), NKM7_OK);
    module.StartMarkMode = module.SecondMarkMode = source;
    module.StreamRate = rate;
    ASSERT_EQ(NKM7_Config(&module), NKM7_OK);
  }

  // The streams of the slots at their rates, the first the driver (source 1)
  // and the others external (source 2), each started a little after the one
  // before; then the driver's start mark and `seconds` of its second marks.
  void Record(std::vector<Stream>& streams, const std::vector<std::pair<int32_t, double>>& slots,
              int seconds, Clock::time_point& mark_before, Clock::time_point& mark_after) {
    streams.clear();
    streams.resize(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      streams[i].slot = slots[i].first;
      Open(streams[i].module, slots[i].first,
           i == 0 ? NKM7_MARK_INTERNAL_OUTPUT : NKM7_MARK_EXTERNAL, slots[i].second);
      if (HasFatalFailure()) return;
      if (i > 0) {
        ASSERT_EQ(NKM7_StartSecondMark(&streams[i].module), NKM7_OK);
      }
    }
    std::atomic<bool> stop = false;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(23 * i));
      streams[i].start_before = Clock::now();
      // Not an ASSERT: the readers started already must be joined.
      EXPECT_EQ(NKM7_StartStreamRead(&streams[i].module), NKM7_OK);
      streams[i].start_after = Clock::now();
      streams[i].reader = std::thread([&stream = streams[i], &stop] { stream.Read(stop); });
    }
    std::this_thread::sleep_for(50ms);
    mark_before = Clock::now();
    EXPECT_EQ(NKM7_MakeStartMark(&streams[0].module), NKM7_OK);
    mark_after = Clock::now();
    EXPECT_EQ(NKM7_StartSecondMark(&streams[0].module), NKM7_OK);
    std::this_thread::sleep_until(mark_after + std::chrono::milliseconds(1000 * seconds + 300));
    EXPECT_EQ(NKM7_StopSecondMark(&streams[0].module), NKM7_OK);
    std::this_thread::sleep_for(100ms);  // the last mark's words on their way
    stop = true;
    for (Stream& stream : streams) {
      stream.reader.join();
      EXPECT_EQ(NKM7_Close(&stream.module), NKM7_OK);
    }
  }

  // Where a stream's own start time puts the word of an instant between
  // `before` and `after`, with a word either side for the rounding.
  static void ExpectWordOfInstant(const Stream& stream, double rate, uint32_t word,
                                  Clock::time_point before, Clock::time_point after) {
    const double earliest =
        rate * std::chrono::duration<double>(before - stream.start_after).count();
    const double latest = rate * std::chrono::duration<double>(after - stream.start_before).count();
    EXPECT_GE(word + 2.0, earliest) << "slot " << stream.slot;
    EXPECT_LE(word, latest + 2.0) << "slot " << stream.slot;
  }

  // Every second mark of every stream at the same word from its start mark,
  // each a second after the one before; the driver's first.
  static void ExpectAlignedSeconds(std::span<const Stream> streams, double rate, int seconds,
                                   Clock::time_point mark_before, Clock::time_point mark_after) {
    std::vector<int64_t> driver;
    for (const Stream& stream : streams) {
      const std::vector<uint32_t> start = stream.Positions(NKM7_MARK_START_FLAG);
      ASSERT_EQ(start.size(), 1u) << "slot " << stream.slot;
      ExpectWordOfInstant(stream, rate, start[0], mark_before, mark_after);
      std::vector<int64_t> aligned;
      for (uint32_t second : stream.Positions(NKM7_MARK_SECOND_FLAG)) {
        aligned.push_back(static_cast<int64_t>(second) - start[0]);
      }
      ASSERT_GE(aligned.size(), static_cast<std::size_t>(seconds)) << "slot " << stream.slot;
      if (driver.empty()) {
        driver = aligned;
        for (std::size_t k = 1; k < driver.size(); ++k) {
          EXPECT_NEAR(static_cast<double>(driver[k] - driver[k - 1]), rate, rate * 0.05)
              << "a second apart";
        }
      }
      EXPECT_EQ(aligned, driver) << "slot " << stream.slot << " against the driver";
    }
  }
};

// The start-marked word of each stream is where its own start says, and every
// second mark falls on the same aligned word in all of them.
TEST_F(MarkLineTest, EveryModuleOnTheLineMarksTheWordOfTheSameInstant) {
  // A rate a sanitizer build's reader threads keep up with on two cores; the
  // full rate in the others.
  const double fast = test::kAddressSanitizer || test::kThreadSanitizer ? 2000000 : 20000000;
  for (const double rate : {1000000.0, fast}) {
    SCOPED_TRACE(rate);
    std::vector<Stream> streams;
    Clock::time_point before;
    Clock::time_point after;
    // A mark on a word the server skipped for a reader that fell behind goes
    // with that word; the alignment is what is tested here, so a run in
    // which a reader of a loaded machine fell behind is run again.
    const auto fell_behind = [&streams] {
      return std::any_of(streams.begin(), streams.end(),
                         [](const Stream& stream) { return stream.lost > 0; });
    };
    for (int run = 1; run <= 3 && (run == 1 || fell_behind()); ++run) {
      if (rate == fast) {
        Record(streams, {{kDriver, rate}, {8, rate}}, 3, before, after);
      } else {
        Record(streams, {{kDriver, rate}, {4, rate}, {8, rate}}, 4, before, after);
      }
      if (HasFatalFailure()) return;
    }
    ASSERT_FALSE(fell_behind()) << "a reader fell behind in each of 3 runs";
    ExpectAlignedSeconds(streams, rate, rate == fast ? 3 : 4, before, after);
    // A stream started later is that many words behind, exactly as the
    // clock's ticks between the two starts.
    const double behind = static_cast<double>(streams[0].Positions(NKM7_MARK_START_FLAG).at(0)) -
                          streams.back().Positions(NKM7_MARK_START_FLAG).at(0);
    const double apart_min =
        rate *
        std::chrono::duration<double>(streams.back().start_before - streams[0].start_after).count();
    const double apart_max =
        rate *
        std::chrono::duration<double>(streams.back().start_after - streams[0].start_before).count();
    EXPECT_GE(behind + 1.0, apart_min);
    EXPECT_LE(behind, apart_max + 1.0);
  }
}

// A module at half the rate gets the word its own rate gives: its aligned
// second marks are half the others', to the rounding of one word.
TEST_F(MarkLineTest, AModuleAtAnotherRateGetsTheWordForItsRate) {
  std::vector<Stream> streams;
  Clock::time_point before;
  Clock::time_point after;
  Record(streams, {{kDriver, 1000000}, {4, 1000000}, {8, 500000}}, 3, before, after);
  if (HasFatalFailure()) return;
  ExpectAlignedSeconds(std::span(streams).first(2), 1000000, 3, before, after);
  const uint32_t half_start = streams[2].Positions(NKM7_MARK_START_FLAG).at(0);
  ExpectWordOfInstant(streams[2], 500000, half_start, before, after);
  const uint32_t full_start = streams[0].Positions(NKM7_MARK_START_FLAG).at(0);
  const std::vector<uint32_t> full = streams[0].Positions(NKM7_MARK_SECOND_FLAG);
  const std::vector<uint32_t> half = streams[2].Positions(NKM7_MARK_SECOND_FLAG);
  ASSERT_EQ(half.size(), full.size());
  for (std::size_t k = 0; k < full.size(); ++k) {
    const int64_t twice_half = 2 * (static_cast<int64_t>(half[k]) - half_start);
    const int64_t whole = static_cast<int64_t>(full[k]) - full_start;
    EXPECT_LE(std::abs(twice_half - whole), 1) << "second mark " << k;
  }
}

// skew makes one module's second marks land K words late, its start mark on
// time; 0 ends it.
TEST_F(MarkLineTest, ASkewedModulesSecondMarksLandKWordsLate) {
  ASSERT_EQ(server_->Control(R"({"command": "skew", "words": 5, "crate": "LINE-1", "slot": 8})"),
            0);
  std::vector<Stream> streams;
  Clock::time_point before;
  Clock::time_point after;
  Record(streams, {{kDriver, 1000000}, {4, 1000000}, {8, 1000000}}, 2, before, after);
  if (HasFatalFailure()) return;
  const auto aligned = [](const Stream& stream) {
    const uint32_t start = stream.Positions(NKM7_MARK_START_FLAG).at(0);
    std::vector<int64_t> words;
    for (uint32_t second : stream.Positions(NKM7_MARK_SECOND_FLAG)) {
      words.push_back(static_cast<int64_t>(second) - start);
    }
    return words;
  };
  const std::vector<int64_t> on_time = aligned(streams[1]);
  std::vector<int64_t> late = aligned(streams[2]);
  ASSERT_EQ(late.size(), on_time.size());
  ASSERT_GE(on_time.size(), 2u);
  for (std::size_t k = 0; k < late.size(); ++k) EXPECT_EQ(late[k], on_time[k] + 5) << k;
  EXPECT_EQ(aligned(streams[0]), on_time);
  ExpectWordOfInstant(streams[2], 1000000, streams[2].Positions(NKM7_MARK_START_FLAG).at(0), before,
                      after);

  ASSERT_EQ(server_->Control(R"({"command": "skew", "words": 0, "crate": "LINE-1", "slot": 8})"),
            0);
  streams.clear();
  Record(streams, {{kDriver, 1000000}, {8, 1000000}}, 2, before, after);
  if (HasFatalFailure()) return;
  ExpectAlignedSeconds(streams, 1000000, 2, before, after);
}

// The marks of a source-1 module reach the source-2 modules of its line that
// are plugged in, and no others; a source-0 module drives nobody.
TEST_F(MarkLineTest, OnlyPluggedSourceTwoModulesOfTheDriversLineCountItsMarks) {
  struct Case {
    const char* what;
    int32_t driver_source;
    const char* fault;             // a control request before the marks, or null
    uint32_t slot4, slot8, slot9;  // the start marks each counts
  };
  const Case cases[] = {
      {"source 1 drives its line", NKM7_MARK_INTERNAL_OUTPUT, nullptr, 1, 1, 0},
      {"source 0 drives nobody", NKM7_MARK_INTERNAL, nullptr, 0, 0, 0},
      {"slot 8 unplugged", NKM7_MARK_INTERNAL_OUTPUT,
       R"({"command": "unplug_marks", "crate": "LINE-1", "slot": 8})", 1, 0, 0},
      {"the driver unplugged", NKM7_MARK_INTERNAL_OUTPUT,
       R"({"command": "unplug_marks", "crate": "LINE-1", "slot": 3})", 0, 0, 0},
      {"plugged back", NKM7_MARK_INTERNAL_OUTPUT, R"({"command": "plug_marks", "crate": "LINE-1"})",
       1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fault != nullptr) {
      ASSERT_EQ(server_->Control(c.fault), 0);
    }
    TModuleRecord driver;
    TModuleRecord four;
    TModuleRecord eight;
    TModuleRecord nine;
    Open(driver, kDriver, c.driver_source);
    Open(four, 4, NKM7_MARK_EXTERNAL);
    Open(eight, 8, NKM7_MARK_EXTERNAL);
    Open(nine, 9, NKM7_MARK_EXTERNAL);
    if (HasFatalFailure()) return;
    ASSERT_EQ(NKM7_MakeStartMark(&driver), NKM7_OK);
    ASSERT_EQ(LoadTimeMarks(driver), 0x00010000u) << "the driver counts its own mark";
    const uint32_t want[] = {c.slot4, c.slot8, c.slot9};
    TModuleRecord* modules[] = {&four, &eight, &nine};
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(Eventually([&] { return LoadTimeMarks(*modules[i]) >> 16 == want[i]; }))
          << "module " << i << ": " << (LoadTimeMarks(*modules[i]) >> 16);
    }
    std::this_thread::sleep_for(50ms);  // no mark still on its way
    for (int i = 0; i < 3; ++i) EXPECT_EQ(LoadTimeMarks(*modules[i]) >> 16, want[i]) << i;
    for (TModuleRecord* module : {&driver, &four, &eight, &nine}) NKM7_Close(module);
  }
  const nlohmann::json status = server_->Status();
  const auto& nkm7 = status["crates"][0]["nkm7"];
  ASSERT_EQ(nkm7.size(), 4u);
  EXPECT_EQ(nkm7[0]["mark_line"], 0);
  EXPECT_EQ(nkm7[3]["mark_line"], 1);
  EXPECT_EQ(nkm7[0]["marks_unplugged"], false) << "plugged back";
}

// Second marks come over the line too: counted by a source-2 module while its
// own second marks are on, not once they are off.
TEST_F(MarkLineTest, SecondMarksReachTheLineWhileTheReceiversAreOn) {
  TModuleRecord driver;
  TModuleRecord on;
  TModuleRecord off;
  Open(driver, kDriver, NKM7_MARK_INTERNAL_OUTPUT);
  Open(on, 4, NKM7_MARK_EXTERNAL);
  Open(off, 8, NKM7_MARK_EXTERNAL);
  if (HasFatalFailure()) return;
  ASSERT_EQ(NKM7_StartSecondMark(&on), NKM7_OK);
  ASSERT_EQ(NKM7_StartSecondMark(&driver), NKM7_OK);
  EXPECT_TRUE(Eventually([&] { return (LoadTimeMarks(on) & 0xFFFF) >= 2; }));
  ASSERT_EQ(NKM7_StopSecondMark(&driver), NKM7_OK);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(LoadTimeMarks(on) & 0xFFFF, LoadTimeMarks(driver) & 0xFFFF);
  EXPECT_EQ(LoadTimeMarks(off), 0u);
  for (TModuleRecord* module : {&driver, &on, &off}) NKM7_Close(module);
}

}  // namespace
}  // namespace nkm::libs_test
