// Stream faults in any combination, against a model of the words they leave:
// each armed word fault hits its word and no other, however many land on the
// same word, in the same block or across a skip, and every stall fires once
// and loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "nkm/wire/le.h"
#include "nkm/wire/stream_word.h"
#include "sim/stream.h"
#include "sim/stream_generator.h"

namespace nkm::server {
namespace {

const PortPattern kRandomWords{PatternKind::kRandom, 0, 0, 1, 99};

struct Word {
  uint32_t data;
  uint32_t mark;
};

// The words of one Generate call, in the order they were sent.
std::vector<Word> Take(StreamGenerator& generator, uint32_t count) {
  std::vector<uint8_t> data(4 * std::size_t{count}, 0xEE);
  std::vector<uint8_t> marks(4 * std::size_t{count}, 0xEE);
  const uint32_t sent = generator.Generate(count, data.data(), marks.data());
  EXPECT_LE(sent, count);
  std::vector<Word> words;
  for (uint32_t i = 0; i < sent; ++i) {
    words.push_back({wire::LoadLe32(&data[4 * i]), wire::LoadLe32(&marks[4 * i])});
  }
  return words;
}

// What an armed generator must send: every word not dropped, in counter order;
// a corrupted one with bit 0 of its data flipped once, however often it was
// armed; a pending mark on the first word of the call, lost with a word
// skipped or dropped there.
class GeneratorModel {
 public:
  void Arm(WordFault fault, uint64_t after) {
    (fault == WordFault::kDrop ? drops_ : corrupts_).insert(generated_ + after);
  }
  void Skip(uint64_t count) {
    if (count > 0) pending_ = 0;
    generated_ += count;
  }
  void MarkFell(uint32_t flag) { pending_ |= flag; }

  void Check(const std::vector<Word>& sent, uint32_t count, const std::string& where) {
    std::size_t at = 0;
    for (uint64_t index = generated_; index < generated_ + count; ++index) {
      const uint32_t flags = index == generated_ ? pending_ : 0;
      if (drops_.contains(index)) continue;
      ASSERT_LT(at, sent.size()) << where << ": word " << index << " is missing";
      const uint32_t pattern = PatternWord(kRandomWords, index);
      const uint32_t data = corrupts_.contains(index) ? pattern ^ 1u : pattern;
      const uint32_t mark = wire::MakeMarkWord(pattern, static_cast<uint32_t>(index), flags);
      ASSERT_EQ(sent[at].data, data) << where << ": data of word " << index;
      ASSERT_EQ(sent[at].mark, mark) << where << ": mark of word " << index;
      ++at;
    }
    ASSERT_EQ(at, sent.size()) << where << ": more words than the model";
    generated_ += count;
    pending_ = 0;
  }

  uint64_t generated() const { return generated_; }

 private:
  uint64_t generated_ = 0;
  uint32_t pending_ = 0;
  std::set<uint64_t> drops_;
  std::set<uint64_t> corrupts_;
};

TEST(StreamFaultModel, TwoDropsOnTheLastWordOfABlockDropItOnce) {
  StreamGenerator generator;
  generator.Start(kRandomWords);
  generator.Arm(WordFault::kDrop, 9);
  generator.Arm(WordFault::kDrop, 9);
  const std::vector<Word> words = Take(generator, 10);
  ASSERT_EQ(words.size(), 9u);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(words[i].mark & wire::kMarkCounterMask, i);
}

TEST(StreamFaultModel, TwoDropsInsideABlockLeaveTheNextWordAlone) {
  StreamGenerator generator;
  generator.Start(kRandomWords);
  generator.Arm(WordFault::kDrop, 4);
  generator.Arm(WordFault::kDrop, 4);
  generator.Arm(WordFault::kDrop, 4);
  const std::vector<Word> words = Take(generator, 10);
  std::vector<uint32_t> counters;
  for (const Word& w : words) counters.push_back(w.mark & wire::kMarkCounterMask);
  EXPECT_EQ(counters, (std::vector<uint32_t>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
}

TEST(StreamFaultModel, TwoCorruptionsOfOneWordStillCorruptIt) {
  StreamGenerator generator;
  generator.Start(kRandomWords);
  generator.Arm(WordFault::kCorrupt, 3);
  generator.Arm(WordFault::kCorrupt, 3);
  const std::vector<Word> words = Take(generator, 5);
  ASSERT_EQ(words.size(), 5u);
  EXPECT_FALSE(wire::IsMarkWordOf(words[3].mark, words[3].data, 3)) << "the data check sees it";
  EXPECT_EQ(words[3].data, PatternWord(kRandomWords, 3) ^ 1u);
}

// Faults armed in random combinations (the same word several times, drops
// and corruptions together, whole blocks dropped, faults past a skip) and
// blocks of random sizes: every call's words must match the model. Seeded, so
// a failure names the iteration that reproduces it.
TEST(StreamFaultModel, RandomCombinationsMatchTheModel) {
  std::mt19937_64 random(20261222);
  for (int round = 0; round < 300; ++round) {
    StreamGenerator generator;
    generator.Start(kRandomWords);
    GeneratorModel model;
    const uint32_t span = std::uniform_int_distribution<uint32_t>(1, 64)(random);
    for (int step = 0; step < 60; ++step) {
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      switch (std::uniform_int_distribution<int>(0, 9)(random)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          const auto fault = random() % 2 == 0 ? WordFault::kDrop : WordFault::kCorrupt;
          const uint64_t after = random() % (2 * span);
          generator.Arm(fault, after);
          model.Arm(fault, after);
          break;
        }
        case 4: {
          const uint64_t count = random() % (span + 1);
          generator.Skip(count);
          model.Skip(count);
          break;
        }
        case 5: {
          const uint32_t flag = random() % 2 == 0 ? wire::kMarkStartFlag : wire::kMarkSecondFlag;
          generator.MarkAt(generator.generated(), flag);
          model.MarkFell(flag);
          break;
        }
        default: {
          // Now and then a block past the generator's chunk, so faults land
          // on both sides of a chunk boundary.
          const uint32_t count = random() % 8 == 0
                                     ? std::uniform_int_distribution<uint32_t>(2000, 5000)(random)
                                     : std::uniform_int_distribution<uint32_t>(1, span)(random);
          const std::vector<Word> words = Take(generator, count);
          model.Check(words, count, where);
          if (HasFatalFailure()) return;
          break;
        }
      }
      ASSERT_EQ(generator.generated(), model.generated()) << where;
    }
  }
}

// Counts the log's fired faults by kind.
class CountingLog : public Log {
 public:
  void Line(std::string_view text) override {
    if (text.find("fault fired: stream stall") != std::string_view::npos) ++stalls;
    if (text.find("fault fired: dropped") != std::string_view::npos) ++drops;
    if (text.find("fault fired: corrupted") != std::string_view::npos) ++corrupts;
  }
  int stalls = 0;
  int drops = 0;
  int corrupts = 0;
};

class CheckingSink : public StreamSink {
 public:
  bool HasRoomForBlock(std::size_t) override { return true; }
  std::vector<uint8_t> TakeBlockBuffer() override { return std::move(spare_); }
  void SendBlock(std::vector<uint8_t>&& frame) override {
    wire::StreamBlockView block;
    ASSERT_TRUE(wire::DecodeStreamBlock(std::span(frame).subspan(wire::kHeaderSize), block));
    for (uint32_t i = 0; i < block.count; ++i) {
      data.push_back(wire::LoadLe32(block.data + 4 * i));
      marks.push_back(wire::LoadLe32(block.marks + 4 * i));
    }
    spare_ = std::move(frame);
  }
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;

 private:
  std::vector<uint8_t> spare_;
};

// The same through the stream, stalls included, with time moving on at
// random: in the end every word not dropped has arrived once, in order, the
// corrupted ones broken, and each armed fault was logged as fired once.
TEST(StreamFaultModel, RandomCombinationsThroughTheStreamLoseNothingElse) {
  using Clock = Stream::Clock;
  std::mt19937_64 random(7707);
  for (int round = 0; round < 100; ++round) {
    CountingLog log;
    Stream stream(log, "client 1");
    CheckingSink sink;
    Clock::time_point now{};
    stream.Start({PatternKind::kCounter, 0, 0, 1, 1}, 10000, false, now, now);
    std::set<uint64_t> drops;
    std::set<uint64_t> corrupts;
    int drops_armed = 0;
    int corrupts_armed = 0;
    int stalls_armed = 0;
    uint64_t last_armed = 0;
    for (int step = 0; step < 40; ++step) {
      const uint64_t after = random() % 300;
      const uint64_t word = stream.generated() + after;
      last_armed = std::max(last_armed, word);
      switch (random() % 4) {
        case 0:
          stream.Arm({StreamFault::Kind::kDrop, after, 0});
          drops.insert(word);
          ++drops_armed;
          break;
        case 1:
          stream.Arm({StreamFault::Kind::kCorrupt, after, 0});
          corrupts.insert(word);
          ++corrupts_armed;
          break;
        case 2:
          stream.Arm({StreamFault::Kind::kStall, after, static_cast<uint32_t>(1 + random() % 20)});
          ++stalls_armed;
          break;
        default:
          break;
      }
      now += std::chrono::microseconds(random() % 30000);
      stream.Produce(now, sink);
    }
    // Long enough for every armed word and stall to be behind the stream.
    for (int i = 0; i < 200; ++i) {
      now += std::chrono::milliseconds(10);
      stream.Produce(now, sink);
    }
    const std::string where = "round " + std::to_string(round);
    ASSERT_GT(stream.generated(), last_armed) << where;
    std::size_t at = 0;
    for (uint64_t index = 0; index < stream.generated(); ++index) {
      if (drops.contains(index)) continue;
      ASSERT_LT(at, sink.data.size()) << where << ": word " << index << " is missing";
      const auto counter = static_cast<uint32_t>(index);
      ASSERT_EQ(sink.marks[at] & wire::kMarkCounterMask, counter) << where;
      ASSERT_EQ(wire::IsMarkWordOf(sink.marks[at], sink.data[at], counter),
                !corrupts.contains(index))
          << where << ": word " << index;
      ++at;
    }
    ASSERT_EQ(at, sink.data.size()) << where;
    EXPECT_EQ(stream.dropped(), 0u) << where;
    EXPECT_EQ(log.drops, drops_armed) << where;
    EXPECT_EQ(log.corrupts, corrupts_armed) << where;
    EXPECT_EQ(log.stalls, stalls_armed) << where;
  }
}

}  // namespace
}  // namespace nkm::server
