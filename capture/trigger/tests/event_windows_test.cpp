// Windows cut from counter words (word n is n), where line k rises at every
// word n with n mod 2^(k+1) == 2^k: each case knows its trigger words, and
// each window must hold exactly the counter's words around its trigger.
#include <gtest/gtest.h>

#include <nkm7api.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "event_windows.h"

namespace nkm::trigger {
namespace {

struct Seen {
  uint64_t number, trigger_word, first_word;
  std::vector<uint32_t> data;
  bool pre_short, post_short;
};

struct Case {
  const char* condition;
  uint64_t pre, post, repeat;
  std::size_t packet;  // words a feed
  uint64_t words;      // of the stream
  std::vector<uint64_t> triggers;
};

std::vector<Seen> RunCase(const Case& c, std::vector<uint32_t> marks = {}) {
  std::string error;
  auto condition = ParseTriggerCondition(c.condition, error);
  EXPECT_TRUE(condition) << error;
  EventWindows windows(*condition, 1, 0, c.pre, c.post, c.repeat);
  std::vector<uint32_t> data(static_cast<std::size_t>(c.words));
  std::iota(data.begin(), data.end(), 0u);
  if (marks.empty()) marks.assign(data.size(), 0);
  std::vector<Seen> seen;
  const auto sink = [&](const TriggerEvent& e) {
    EXPECT_EQ(e.data().size(), e.marks().size());
    seen.push_back({e.number, e.trigger_word, e.first_word,
                    std::vector<uint32_t>(e.data().begin(), e.data().end()), e.pre_short,
                    e.post_short});
    return true;
  };
  for (std::size_t at = 0; at < data.size() && !windows.done(); at += c.packet) {
    const std::size_t count = std::min(c.packet, data.size() - at);
    EXPECT_TRUE(windows.Feed(std::span(data).subspan(at, count),
                             std::span(marks).subspan(at, count), count, sink));
  }
  EXPECT_TRUE(windows.Finish(sink));
  return seen;
}

TEST(EventWindows, EachWindowHoldsTheCounterWordsAroundItsTriggerWord) {
  const std::vector<Case> cases = {
      // The first rise of in3 is word 8, then every 16 words.
      {"in3=r", 2, 3, 3, 5, 100, {8, 24, 40}},
      {"in3=r", 0, 0, 2, 1, 100, {8, 24}},
      // in3 rises at 8 mod 16, in5 is high from 32 to 63 mod 64.
      {"in3=r,in5=1", 4, 4, 4, 7, 300, {40, 56, 104, 120}},
      {"in0=f", 1, 1, 3, 64, 100, {2, 4, 6}},
      // Fewer than `pre` words before the first trigger: the window starts at 0.
      {"in2=r", 10, 2, 2, 3, 100, {4, 12}},
      // Windows of 31 words every 16: they overlap, each keeps all of its own.
      {"in3=r", 15, 15, 4, 1000, 200, {8, 24, 40, 56}},
      // Every word is an event (in0 changes on each one after the first).
      {"in0=e", 3, 3, 6, 2, 100, {1, 2, 3, 4, 5, 6}},
      // Levels meet on the first word too; windows far longer than a feed.
      {"in31=0", 0, 500, 2, 33, 2000, {0, 1}},
      // Repeat 0: every event in the stream; the last two windows are cut off.
      {"in4=r", 1, 40, 0, 50, 100, {16, 48, 80}},
      // in3's pulses are 8 words wide, high from 8 mod 16, each ending at
      // the next 0 mod 16; the low one from 0 began at no edge seen.
      {"in3=h<9", 0, 0, 3, 5, 100, {16, 32, 48}},
      {"in3=h<8", 0, 0, 0, 5, 100, {}},
      {"in3=p<9", 0, 0, 4, 1, 100, {16, 24, 32, 40}},
      // Longer than 7: at each pulse's 8th word, one packet or many after its edge.
      {"in3=h>7", 1, 1, 3, 3, 100, {15, 31, 47}},
      {"in3=h>8", 0, 0, 0, 3, 100, {}},
      {"in3=l>7", 0, 0, 2, 1000, 100, {23, 39}},
      {"in12=h>4095", 0, 0, 2, 700, 20000, {4096 + 4095, 3 * 4096 + 4095}},
      // No edge for more than 7 words: counted from the stream's first word too.
      {"in3=idle>7", 0, 2, 4, 4, 100, {7, 15, 23, 31}},
      // With a level on the same word: in4 is high from 16 mod 32.
      {"in3=h<9,in4=1", 0, 0, 2, 7, 100, {16, 48}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.condition << " pre " << c.pre << " post " << c.post
                                    << " repeat " << c.repeat << " packet " << c.packet);
    const std::vector<Seen> seen = RunCase(c);
    ASSERT_EQ(seen.size(), c.triggers.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const Seen& event = seen[i];
      const uint64_t t = c.triggers[i];
      EXPECT_EQ(event.number, i + 1);
      EXPECT_EQ(event.trigger_word, t);
      EXPECT_EQ(event.pre_short, t < c.pre);
      EXPECT_EQ(event.first_word, t < c.pre ? 0 : t - c.pre);
      const uint64_t end = std::min(t + c.post + 1, c.words);
      EXPECT_EQ(event.post_short, t + c.post + 1 > c.words);
      std::vector<uint32_t> expected(static_cast<std::size_t>(end - event.first_word));
      std::iota(expected.begin(), expected.end(), static_cast<uint32_t>(event.first_word));
      EXPECT_EQ(event.data, expected) << "event " << i + 1;
    }
  }
}

TEST(EventWindows, MarksTriggerOnTheWordThatCarriesTheFlag) {
  std::vector<uint32_t> marks(100, 0);
  marks[30] = NKM7_MARK_SECOND_FLAG | 5;
  marks[70] = NKM7_MARK_START_FLAG;
  marks[71] = NKM7_MARK_SECOND_FLAG;
  const std::vector<Seen> seen = RunCase({"second_mark", 1, 1, 0, 16, 100, {}}, marks);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].trigger_word, 30u);
  EXPECT_EQ(seen[1].trigger_word, 71u);
  EXPECT_EQ(seen[1].data, (std::vector<uint32_t>{70, 71, 72}));
}

TEST(EventWindows, WordsAfterAFailedCheckNeverTriggerNorMakeAnEdge) {
  std::string error;
  EventWindows windows(*ParseTriggerCondition("in0=r", error), 1, 0, 0, 0, 0);
  std::vector<uint64_t> triggers;
  const auto sink = [&](const TriggerEvent& e) {
    triggers.push_back(e.trigger_word);
    return true;
  };
  // Word 2 was lost on the way: 1 and 3 both have in0 high, no edge between
  // them, but 0 -> 1 and 2 -> 3 would be one were the gap not known.
  const std::vector<uint32_t> first = {0, 0, 3, 5};  // the check rejected from index 2 on
  const std::vector<uint32_t> second = {5, 6, 7};
  const std::vector<uint32_t> no_marks(4, 0);
  ASSERT_TRUE(windows.Feed(first, no_marks, 2, sink));
  ASSERT_TRUE(windows.Feed(second, std::span(no_marks).first(3), 3, sink));
  // Only 6 -> 7 in the second feed rises; 5 -> 5 at its start does not, and
  // the first feed's rejected words (3, 5) were never looked at.
  EXPECT_EQ(triggers, (std::vector<uint64_t>{6}));
}

TEST(EventWindows, TheGoodWordsAfterABreakTriggerButNoEdgeCrossesIt) {
  std::string error;
  EventWindows windows(*ParseTriggerCondition("in0=r", error), 1, 0, 0, 0, 0);
  std::vector<uint64_t> triggers;
  const auto sink = [&](const TriggerEvent& e) {
    triggers.push_back(e.trigger_word);
    return true;
  };
  // Words were lost before word 2, which came whole: 1 -> 2 is no rise, but
  // 3 -> 4 after it is. Words 6 and 8 failed their check: 5 -> 6 and 8 -> 9
  // are no rises. 10 -> 11 is.
  const std::vector<uint32_t> data = {1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1};
  const std::vector<uint32_t> marks(data.size(), 0);
  const std::vector<WordBreak> breaks = {{2, false}, {6, true}, {8, true}, {40, true}};
  ASSERT_TRUE(windows.Feed(data, marks, breaks, sink));
  EXPECT_EQ(triggers, (std::vector<uint64_t>{4, 11}));
  // A break at a feed's first word cuts the edge from the feed before.
  const std::vector<uint32_t> next = {1, 0, 1};
  ASSERT_TRUE(
      windows.Feed(next, std::span(marks).first(3), std::vector<WordBreak>{{0, false}}, sink));
  EXPECT_EQ(triggers, (std::vector<uint64_t>{4, 11, 14}));
}

TEST(EventWindows, NoWidthIsMeasuredAcrossABreak) {
  struct BreakCase {
    const char* condition;
    std::vector<WordBreak> breaks;
    std::vector<uint64_t> triggers;
  };
  // Counter words: in3 high from 8 to 15 mod 16. A break inside a pulse
  // leaves it unmeasured, and one at its edge (word 24 came with no word
  // before) leaves its edge unseen; idle counts afresh from the break.
  const std::vector<BreakCase> cases = {
      {"in3=h<9", {}, {16, 32, 48}},
      {"in3=h<9", {{12, false}}, {32, 48}},
      {"in3=h<9", {{12, true}, {40, true}}, {32}},
      {"in3=h>5", {{24, false}}, {13, 45}},
      {"in3=h>5", {{29, true}}, {13, 45}},
      {"in3=idle>7", {{12, false}}, {7, 23, 31, 39, 47, 55}},
  };
  std::vector<uint32_t> data(56);
  std::iota(data.begin(), data.end(), 0u);
  const std::vector<uint32_t> marks(data.size(), 0);
  for (const BreakCase& c : cases) {
    SCOPED_TRACE(c.condition);
    std::string error;
    EventWindows windows(*ParseTriggerCondition(c.condition, error), 1, 0, 0, 0, 0);
    std::vector<uint64_t> triggers;
    const auto sink = [&](const TriggerEvent& e) {
      triggers.push_back(e.trigger_word);
      return true;
    };
    ASSERT_TRUE(windows.Feed(data, marks, c.breaks, sink));
    ASSERT_TRUE(windows.Finish(sink));
    EXPECT_EQ(triggers, c.triggers);
  }
}

TEST(EventWindows, TheTimeOutStrikesAtItsWordWhateverThePackets) {
  // in14 rises at 16384, then at 49152: 32768 words apart.
  std::vector<uint32_t> data(100000);
  std::iota(data.begin(), data.end(), 0u);
  const std::vector<uint32_t> marks(data.size(), 0);
  std::string error;
  struct Timing {
    uint64_t post, timeout;
    std::vector<uint64_t> triggers;
    bool timed_out;
  };
  for (const Timing& t : std::vector<Timing>{{0, 20000, {16384}, true},
                                             {0, 40000, {16384, 49152, 81920}, false},
                                             // Counted from the window's end when it is later.
                                             {33000, 17000, {16384, 49152, 81920}, false},
                                             {20000, 17000, {16384}, true},
                                             {0, 16384, {}, true},
                                             {0, 16385, {16384}, true}}) {
    SCOPED_TRACE(testing::Message() << "post " << t.post << " timeout " << t.timeout);
    EventWindows windows(*ParseTriggerCondition("in14=r", error), 1, 0, 0, t.post, 0, t.timeout);
    std::vector<uint64_t> triggers;
    const auto sink = [&](const TriggerEvent& e) {
      triggers.push_back(e.trigger_word);
      EXPECT_FALSE(e.post_short && windows.timed_out()) << "the time-out cut a window short";
      return true;
    };
    for (std::size_t at = 0; at < data.size() && !windows.timed_out(); at += 50000) {
      ASSERT_TRUE(windows.Feed(std::span(data).subspan(at, 50000),
                               std::span(marks).subspan(at, 50000), 50000, sink));
    }
    if (!windows.timed_out()) {
      ASSERT_TRUE(windows.Finish(sink));
    }
    EXPECT_EQ(triggers, t.triggers);
    EXPECT_EQ(windows.timed_out(), t.timed_out);
  }
}

TEST(EventWindows, ASinkThatFailsStopsTheFeed) {
  std::string error;
  EventWindows windows(*ParseTriggerCondition("in0=1", error), 1, 0, 0, 0, 0);
  const std::vector<uint32_t> data = {1, 1, 1};
  int calls = 0;
  EXPECT_FALSE(windows.Feed(data, data, 3, [&](const TriggerEvent&) { return ++calls > 5; }));
  EXPECT_EQ(calls, 1);
}

// Modules in step: three modules' streams, each its own words, the condition
// on the middle one's. Module 1 has the counter words, module 0 their
// complement and module 2 the counter 5 ahead, so a scan of the wrong module
// finds other trigger words; each module's marks carry its index and the word.
class InStep {
 public:
  static constexpr std::size_t kModules = 3;
  static constexpr std::size_t kTrigger = 1;

  explicit InStep(std::size_t words) {
    for (std::size_t m = 0; m < kModules; ++m) {
      data[m].resize(words);
      marks[m].resize(words);
      for (std::size_t n = 0; n < words; ++n) {
        const auto word = static_cast<uint32_t>(n);
        data[m][n] = m == 0 ? ~word : m == 1 ? word : word + 5;
        marks[m][n] = static_cast<uint32_t>(m << 24) | word;
      }
    }
  }

  // Words [at, at + count) of every module, laid out as a receive does: each
  // module's in a buffer of its own, `gap` words apart.
  capture::Frames Packet(std::size_t at, std::size_t count, std::size_t gap = 7) {
    const std::size_t stride = count + gap;
    packet_data.assign(kModules * stride, 0xDEADBEEF);
    packet_marks.assign(kModules * stride, 0xDEADBEEF);
    for (std::size_t m = 0; m < kModules; ++m) {
      std::copy_n(data[m].begin() + static_cast<std::ptrdiff_t>(at), count,
                  packet_data.begin() + static_cast<std::ptrdiff_t>(m * stride));
      std::copy_n(marks[m].begin() + static_cast<std::ptrdiff_t>(at), count,
                  packet_marks.begin() + static_cast<std::ptrdiff_t>(m * stride));
    }
    return {packet_data.data(), packet_marks.data(), count, kModules, stride};
  }

  // Whether every module's window holds exactly that module's stream words
  // from the window's first word on.
  testing::AssertionResult HoldsTheStreamWords(const TriggerEvent& event) const {
    if (event.words.modules() != kModules) {
      return testing::AssertionFailure() << event.words.modules() << " modules";
    }
    if (event.first_word + event.words.size() > data[0].size()) {
      return testing::AssertionFailure() << "a window past the stream's end";
    }
    const auto from = static_cast<std::ptrdiff_t>(event.first_word);
    for (std::size_t m = 0; m < kModules; ++m) {
      const std::span<const uint32_t> got = event.data(m);
      const std::span<const uint32_t> got_marks = event.marks(m);
      if (!std::equal(got.begin(), got.end(), data[m].begin() + from) ||
          !std::equal(got_marks.begin(), got_marks.end(), marks[m].begin() + from)) {
        return testing::AssertionFailure() << "module " << m << " of the window from word "
                                           << event.first_word << " holds other words";
      }
    }
    return testing::AssertionSuccess();
  }

  std::array<std::vector<uint32_t>, kModules> data;
  std::array<std::vector<uint32_t>, kModules> marks;
  std::vector<uint32_t> packet_data;
  std::vector<uint32_t> packet_marks;
};

TEST(EventWindows, InStepEachWindowHoldsEveryModulesWordsAtTheTriggerModulesEvents) {
  const std::vector<Case> cases = {
      // Module 1's in3 rises at 8 mod 16 (module 0's at 0 mod 16, module 2's at 3).
      {"in3=r", 2, 3, 3, 5, 100, {8, 24, 40}},
      // The stream has fewer than `pre` words before the first window.
      {"in2=r", 10, 2, 2, 3, 100, {4, 12}},
      // Windows of 31 words every 16 overlap, each with all of its own.
      {"in3=r", 15, 15, 4, 1000, 200, {8, 24, 40, 56}},
      // Repeat 0: the last two windows are cut off by the stream's end.
      {"in4=r", 1, 40, 0, 50, 100, {16, 48, 80}},
      // Windows across the kept words' move to the front (at word 105000 of
      // these feeds): in14 rises every 32768 words, the windows reach 40000
      // words back.
      {"in14=r", 40000, 3000, 0, 7000, 200000, {16384, 49152, 81920, 114688, 147456, 180224}},
      // A level meets on the first word; windows far longer than a feed.
      {"in31=0", 0, 500, 2, 33, 2000, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.condition << " pre " << c.pre << " post " << c.post
                                    << " repeat " << c.repeat << " packet " << c.packet);
    std::string error;
    const auto condition = ParseTriggerCondition(c.condition, error);
    ASSERT_TRUE(condition) << error;
    InStep stream(static_cast<std::size_t>(c.words));
    EventWindows windows(*condition, InStep::kModules, InStep::kTrigger, c.pre, c.post, c.repeat);
    std::vector<uint64_t> triggers;
    const auto sink = [&](const TriggerEvent& e) {
      triggers.push_back(e.trigger_word);
      EXPECT_EQ(e.first_word, e.trigger_word < c.pre ? 0 : e.trigger_word - c.pre);
      EXPECT_EQ(e.pre_short, e.trigger_word < c.pre);
      const uint64_t end = std::min(e.trigger_word + c.post + 1, c.words);
      EXPECT_EQ(e.words.size(), end - e.first_word);
      EXPECT_EQ(e.post_short, e.trigger_word + c.post + 1 > c.words);
      EXPECT_TRUE(stream.HoldsTheStreamWords(e)) << "event " << e.number;
      return true;
    };
    for (std::size_t at = 0; at < c.words && !windows.done(); at += c.packet) {
      const std::size_t count = std::min<std::size_t>(c.packet, c.words - at);
      ASSERT_TRUE(windows.Feed(stream.Packet(at, count), count, sink));
    }
    ASSERT_TRUE(windows.Finish(sink));
    EXPECT_EQ(triggers, c.triggers);
  }
}

TEST(EventWindows, InStepOnlyTheTriggerModulesBreaksAndChecksStopItsEdges) {
  std::string error;
  // Module 1's words as in the single module's break test; the other two
  // modules' in0 rises at every other word, which no event may follow.
  const std::vector<uint32_t> trigger_words = {1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1};
  InStep stream(trigger_words.size());
  stream.data[InStep::kTrigger] = trigger_words;
  EventWindows windows(*ParseTriggerCondition("in0=r", error), InStep::kModules, InStep::kTrigger,
                       1, 1, 0);
  std::vector<uint64_t> triggers;
  const auto sink = [&](const TriggerEvent& e) {
    triggers.push_back(e.trigger_word);
    EXPECT_TRUE(stream.HoldsTheStreamWords(e)) << "event " << e.number;
    return true;
  };
  const std::vector<WordBreak> breaks = {{2, false}, {6, true}, {8, true}};
  ASSERT_TRUE(windows.Feed(stream.Packet(0, trigger_words.size()), breaks, sink));
  ASSERT_TRUE(windows.Finish(sink));
  EXPECT_EQ(triggers, (std::vector<uint64_t>{4, 11}));

  // The trigger module's words past its check's failure do not trigger; the
  // other modules' words there are kept all the same.
  EventWindows checked(*ParseTriggerCondition("in0=r", error), InStep::kModules, InStep::kTrigger,
                       2, 2, 0);
  triggers.clear();
  const auto checked_sink = [&](const TriggerEvent& e) {
    triggers.push_back(e.trigger_word);
    EXPECT_TRUE(stream.HoldsTheStreamWords(e)) << "event " << e.number;
    return true;
  };
  ASSERT_TRUE(checked.Feed(stream.Packet(0, trigger_words.size()), 5, checked_sink));
  ASSERT_TRUE(checked.Finish(checked_sink));
  EXPECT_EQ(triggers, (std::vector<uint64_t>{2, 4}));
}

TEST(EventWindows, WordsOfAnotherCountOfModulesOrATriggerModuleOfNoneAreRefused) {
  std::string error;
  const TriggerCondition condition = *ParseTriggerCondition("in0=r", error);
  EXPECT_THROW(EventWindows(condition, 3, 3, 0, 0, 0), std::invalid_argument);
  EXPECT_THROW(EventWindows(condition, 0, 0, 0, 0, 0), std::invalid_argument);
  EventWindows windows(condition, 3, 0, 0, 0, 0);
  const std::vector<uint32_t> words(8, 0);
  const capture::Frames two(words.data(), words.data(), 4, 2, 4);
  EXPECT_THROW(windows.Feed(two, 4, [](const TriggerEvent&) { return true; }),
               std::invalid_argument);
}

}  // namespace
}  // namespace nkm::trigger
