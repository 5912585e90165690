// The stream generator's words and faults, and the stream's pacing, against a
// sink that records blocks.
#include <gtest/gtest.h>

#include <chrono>

#include "nkm/wire/le.h"
#include "nkm/wire/stream_word.h"
#include "sim/stream.h"
#include "sim/stream_generator.h"

namespace nkm::server {
namespace {

// Checks the words at two levels. The generator tests pull blocks straight from a StreamGenerator
// through Take, while the pacing tests hand a Stream invented time points and let Produce push
// frames into a RecordingSink. No test sleeps, because the clock is only ever an argument, counted
// from a zero time point. Start comes before any other call on a generator or stream. With this
// pattern the data of word n is n, so the expected values can be read off directly.
const PortPattern kCounter{PatternKind::kCounter, 0, 0, 1, 1};

// The two vectors run in parallel: entry i of each belongs to the same sent word.
struct Words {
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;
};

// Appends to words, so successive calls build up one sequence. Dropped words make the returned
// number smaller than count, and only that many entries of the buffers are read.
void Take(StreamGenerator& generator, uint32_t count, Words& words) {
  std::vector<uint8_t> data(4 * count);
  std::vector<uint8_t> marks(4 * count);
  const uint32_t sent = generator.Generate(count, data.data(), marks.data());
  for (uint32_t i = 0; i < sent; ++i) {
    words.data.push_back(wire::LoadLe32(&data[4 * i]));
    words.marks.push_back(wire::LoadLe32(&marks[4 * i]));
  }
}

// Strips the check byte and the flags from a mark word.
uint32_t Counter(uint32_t mark) {
  return mark & wire::kMarkCounterMask;
}

TEST(StreamGenerator, EachWordCarriesItsCounterAndCheckByte) {
  StreamGenerator generator;
  generator.Start({PatternKind::kRandom, 0, 0, 1, 7});
  generator.Skip(wire::kCounterModulus - 3);  // the counter wraps inside the block
  Words words;
  Take(generator, 100, words);
  ASSERT_EQ(words.data.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) {
    const uint64_t index = wire::kCounterModulus - 3 + i;
    // The pattern is looked up by the full 64-bit index, so the data runs on across the wrap while
    // the counter in the mark starts again.
    EXPECT_EQ(words.data[i], PatternWord({PatternKind::kRandom, 0, 0, 1, 7}, index));
    EXPECT_TRUE(wire::IsMarkWordOf(words.marks[i], words.data[i], static_cast<uint32_t>(index)));
    EXPECT_EQ(words.marks[i] & (wire::kMarkStartFlag | wire::kMarkSecondFlag), 0u);
  }
  // Words 0 to 2 of the block carry the last three counter values, so word 3 is the first after
  // the wrap.
  EXPECT_EQ(Counter(words.marks[3]), 0u);
}

// A mark lands on the word of its position, marks on one word add up, and a
// position already made goes to the next word; one on a dropped word goes
// with it.
TEST(StreamGenerator, AMarkFlagsTheWordOfItsPosition) {
  StreamGenerator generator;
  generator.Start(kCounter);
  Words words;
  Take(generator, 10, words);
  ASSERT_TRUE(generator.MarkAt(3, wire::kMarkStartFlag));  // passed: the next word
  ASSERT_TRUE(generator.MarkAt(14, wire::kMarkSecondFlag));
  ASSERT_TRUE(generator.MarkAt(14, wire::kMarkStartFlag));
  ASSERT_TRUE(generator.MarkAt(30000, wire::kMarkSecondFlag));  // in a later block
  ASSERT_TRUE(generator.MarkAt(25, wire::kMarkStartFlag));
  generator.Arm(WordFault::kDrop, 15);  // word 25
  Take(generator, 10, words);
  Take(generator, 10, words);
  Take(generator, 32768, words);
  std::vector<std::pair<uint32_t, uint32_t>> flagged;  // counter, flags
  for (std::size_t i = 0; i < words.marks.size(); ++i) {
    const uint32_t flags = words.marks[i] & (wire::kMarkStartFlag | wire::kMarkSecondFlag);
    if (flags != 0) flagged.emplace_back(Counter(words.marks[i]), flags);
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {10, wire::kMarkStartFlag},
      {14, wire::kMarkStartFlag | wire::kMarkSecondFlag},
      {30000, wire::kMarkSecondFlag}};
  EXPECT_EQ(flagged, expected);
}

// Past the bound a mark is refused, not kept: a skewed module cannot grow the
// server, and a word that was made frees its place.
TEST(StreamGenerator, PendingMarksAreBounded) {
  StreamGenerator generator;
  generator.Start(kCounter);
  for (uint64_t i = 0; i < StreamGenerator::kMaxPendingMarks; ++i) {
    ASSERT_TRUE(generator.MarkAt(100 + i, wire::kMarkSecondFlag)) << i;
  }
  EXPECT_FALSE(generator.MarkAt(50, wire::kMarkStartFlag));
  EXPECT_TRUE(generator.MarkAt(100, wire::kMarkStartFlag)) << "a word that waits already";
  Words words;
  Take(generator, 101, words);
  EXPECT_TRUE(generator.MarkAt(5000, wire::kMarkStartFlag));
}

TEST(StreamGenerator, DroppedAndCorruptedWordsLandWhereTheyWereArmed) {
  StreamGenerator generator;
  generator.Start(kCounter);
  generator.Arm(WordFault::kDrop, 5);     // inside the first block
  generator.Arm(WordFault::kCorrupt, 7);  // right after it, same block
  generator.Arm(WordFault::kDrop, 9);     // the last word of the first block
  generator.Arm(WordFault::kDrop, 12);    // the second block
  Words words;
  Take(generator, 10, words);
  // Ten words less 5 and 9 leave 8; the second block loses only word 12, which makes 17 in all.
  EXPECT_EQ(words.data.size(), 8u);
  Take(generator, 10, words);
  ASSERT_EQ(words.data.size(), 17u);
  EXPECT_EQ(generator.generated(), 20u) << "dropped words count as generated";

  std::vector<uint32_t> counters;
  for (uint32_t mark : words.marks) counters.push_back(Counter(mark));
  EXPECT_EQ(counters,
            (std::vector<uint32_t>{0, 1, 2, 3, 4, 6, 7, 8, 10, 11, 13, 14, 15, 16, 17, 18, 19}));
  for (std::size_t i = 0; i < words.data.size(); ++i) {
    const bool corrupted = counters[i] == 7;
    EXPECT_EQ(wire::IsMarkWordOf(words.marks[i], words.data[i], counters[i]), !corrupted) << i;
    // Corruption flips bit 0 of the data, so word 7 arrives as 6. Its mark still counts 7, and
    // that mismatch is what the check finds.
    EXPECT_EQ(words.data[i], corrupted ? 7u ^ 1u : counters[i]);
  }
}

TEST(StreamGenerator, SkippedWordsMoveTheCounterAndSwallowTheirFaults) {
  StreamGenerator generator;
  generator.Start(kCounter);
  generator.Arm(WordFault::kDrop, 3);
  generator.Skip(10);
  Words words;
  Take(generator, 5, words);
  // Word 3 lies inside the skipped range. Had its drop stayed armed, one of these five words would
  // be gone.
  ASSERT_EQ(words.data.size(), 5u);
  EXPECT_EQ(Counter(words.marks[0]), 10u);
  EXPECT_EQ(words.data[0], 10u);
}

// Records the blocks a stream sends; refuses them while `full` is set.
class RecordingSink : public StreamSink {
 public:
  bool HasRoomForBlock(std::size_t) override { return !full; }
  // Hands back the last block, as the server's queue does, so a stale buffer is
  // reused.
  std::vector<uint8_t> TakeBlockBuffer() override { return std::move(spare); }
  void SendBlock(std::vector<uint8_t>&& frame) override {
    wire::FrameHeader header;
    ASSERT_EQ(wire::DecodeHeader(frame, header), wire::HeaderStatus::kOk);
    ASSERT_EQ(header.type, wire::MessageType::kStreamBlock);
    ASSERT_EQ(frame.size(), wire::kHeaderSize + header.payload_length);
    wire::StreamBlockView block;
    ASSERT_TRUE(wire::DecodeStreamBlock(std::span(frame).subspan(wire::kHeaderSize), block));
    for (uint32_t i = 0; i < block.count; ++i) {
      const uint32_t data = wire::LoadLe32(block.data + 4 * i);
      const uint32_t mark = wire::LoadLe32(block.marks + 4 * i);
      EXPECT_TRUE(wire::IsMarkWordOf(mark, data, Counter(mark)));
      // A block's words are consecutive from its position.
      EXPECT_EQ(Counter(mark), (block.first_word + i) & wire::kMarkCounterMask);
      counters.push_back(Counter(mark));
      if ((mark & kFlags) != 0) flagged.emplace_back(block.first_word + i, mark & kFlags);
    }
    block_sizes.push_back(block.count);
    first_words.push_back(block.first_word);
    spare = std::move(frame);
  }
  std::size_t words() const { return counters.size(); }

  static constexpr uint32_t kFlags = wire::kMarkStartFlag | wire::kMarkSecondFlag;
  bool full = false;
  std::vector<std::pair<uint64_t, uint32_t>> flagged;  // position, flags
  std::vector<uint32_t> counters;
  std::vector<uint32_t> block_sizes;
  std::vector<uint64_t> first_words;
  std::vector<uint8_t> spare;
};

using Clock = Stream::Clock;
using std::chrono::milliseconds;

TEST(StreamPacing, WordsFollowElapsedTimeInBlocksOfAtMost32768) {
  SilentLog log;
  Stream stream(log, "client 1");
  RecordingSink sink;
  const Clock::time_point t0{};
  stream.Start(kCounter, 1000, false, t0, t0);
  stream.Produce(t0 + milliseconds(1500), sink);
  EXPECT_EQ(sink.words(), 1500u);
  stream.Produce(t0 + milliseconds(1500), sink);
  EXPECT_EQ(sink.words(), 1500u) << "nothing more is due";

  Stream fast(log, "client 2");
  RecordingSink fast_sink;
  fast.Start(kCounter, 20000000, false, t0, t0);
  fast.Produce(t0 + milliseconds(10), fast_sink);
  EXPECT_EQ(fast_sink.words(), 200000u);
  EXPECT_EQ(fast_sink.block_sizes.front(), wire::kMaxStreamBlockWords);
  for (std::size_t i = 0; i < fast_sink.counters.size(); ++i) {
    ASSERT_EQ(fast_sink.counters[i], i & wire::kMarkCounterMask);
  }
}

TEST(StreamPacing, LowRatesWakeWhenTheirNextWordIsDue) {
  SilentLog log;
  Stream stream(log, "client 1");
  RecordingSink sink;
  const Clock::time_point t0{};
  stream.Start(kCounter, 1, false, t0, t0);
  stream.Produce(t0 + milliseconds(999), sink);
  EXPECT_EQ(sink.words(), 0u);
  EXPECT_EQ(stream.NextWake(t0 + milliseconds(999)), t0 + milliseconds(1000));
  stream.Produce(t0 + milliseconds(1000), sink);
  EXPECT_EQ(sink.block_sizes, (std::vector<uint32_t>{1}));
  EXPECT_EQ(stream.NextWake(t0 + milliseconds(1000)), t0 + milliseconds(2000));

  Stream fast(log, "client 2");
  fast.Start(kCounter, 20000000, false, t0, t0);
  fast.Produce(t0, sink);
  EXPECT_EQ(fast.NextWake(t0), t0 + milliseconds(10)) << "high rates batch their words";
}

TEST(StreamPacing, AFullSinkSkipsTheDueWordsAndTheCounterGoesOn) {
  SilentLog log;
  Stream stream(log, "client 1");
  RecordingSink sink;
  const Clock::time_point t0{};
  stream.Start(kCounter, 1000, false, t0, t0);
  stream.Produce(t0 + milliseconds(100), sink);
  sink.full = true;
  stream.Produce(t0 + milliseconds(300), sink);
  EXPECT_EQ(stream.dropped(), 200u);
  sink.full = false;
  stream.Produce(t0 + milliseconds(400), sink);
  ASSERT_EQ(sink.words(), 200u);
  EXPECT_EQ(sink.counters[99], 99u);
  EXPECT_EQ(sink.counters[100], 300u);
}

// Skips come in whole blocks: whatever their number, 32 (the counter's whole
// range, 2^20 words) and 64 among them, the next block's position says how
// many words were passed over.
TEST(StreamPacing, TheBlockAfterSkippedBlocksCarriesThePositionPastThem) {
  constexpr uint64_t kBlock = wire::kMaxStreamBlockWords;
  constexpr uint32_t kRate = 100 * kBlock;  // a full block every 10 ms
  const Clock::time_point t0{};
  for (uint64_t skipped = 1; skipped <= 64; ++skipped) {
    SilentLog log;
    Stream stream(log, "client 1");
    RecordingSink sink;
    stream.Start(kCounter, kRate, false, t0, t0);
    stream.Produce(t0 + milliseconds(10), sink);
    sink.full = true;
    const auto behind = t0 + milliseconds(10 * (1 + skipped));
    while (stream.generated() < (1 + skipped) * kBlock) stream.Produce(behind, sink);
    EXPECT_EQ(stream.dropped(), skipped * kBlock);
    sink.full = false;
    stream.Produce(behind + milliseconds(10), sink);
    EXPECT_EQ(sink.first_words, (std::vector<uint64_t>{0, (1 + skipped) * kBlock})) << skipped;
    EXPECT_EQ(sink.block_sizes, (std::vector<uint32_t>{kBlock, kBlock})) << skipped;
  }
}

TEST(StreamPacing, ADroppedWordEndsItsBlockSoTheNextPositionShowsTheGap) {
  SilentLog log;
  Stream stream(log, "client 1");
  RecordingSink sink;
  const Clock::time_point t0{};
  stream.Start(kCounter, 1000, false, t0, t0);
  stream.Arm({StreamFault::Kind::kDrop, 40, 0});
  stream.Arm({StreamFault::Kind::kDrop, 41, 0});
  stream.Arm({StreamFault::Kind::kDrop, 70, 0});
  stream.Produce(t0 + milliseconds(100), sink);
  EXPECT_EQ(sink.first_words, (std::vector<uint64_t>{0, 42, 71}));
  EXPECT_EQ(sink.block_sizes, (std::vector<uint32_t>{40, 28, 29}));
}

TEST(StreamPacing, AStallDelaysEveryLaterWordAndLosesNone) {
  SilentLog log;
  Stream stream(log, "client 1");
  RecordingSink sink;
  const Clock::time_point t0{};
  stream.Start(kCounter, 1000, false, t0, t0);
  stream.Arm({StreamFault::Kind::kStall, 250, 500});
  stream.Produce(t0 + milliseconds(400), sink);
  EXPECT_EQ(sink.words(), 250u) << "stops at the stall's word";
  EXPECT_EQ(stream.NextWake(t0 + milliseconds(400)), t0 + milliseconds(900));
  stream.Produce(t0 + milliseconds(800), sink);
  EXPECT_EQ(sink.words(), 250u) << "nothing during the stall";
  stream.Produce(t0 + milliseconds(1000), sink);
  // The stall began at 400 ms, when word 250 was found due: every later word
  // comes 500 ms late, none is dropped.
  EXPECT_EQ(sink.words(), 500u);
  EXPECT_EQ(stream.dropped(), 0u);
  for (std::size_t i = 0; i < sink.counters.size(); ++i) ASSERT_EQ(sink.counters[i], i);
}

TEST(StreamPacing, UnthrottledFillsTheSinkWhateverTheRate) {
  SilentLog log;
  Stream stream(log, "client 1");
  RecordingSink sink;
  const Clock::time_point t0{};
  stream.Start(kCounter, 1, true, t0, t0);
  stream.Produce(t0, sink);
  EXPECT_EQ(sink.words(), 32u * wire::kMaxStreamBlockWords) << "a bounded turn of full blocks";
  sink.full = true;
  stream.Produce(t0, sink);
  EXPECT_EQ(stream.dropped(), 0u) << "it waits for room instead of dropping";
}

// Streams of one crate count on its clock: started between its ticks, word 0
// is the next tick, and a mark lands on the word of its instant in each,
// skewed where asked, however far each has been produced.
TEST(StreamClock, AMarkLandsOnTheWordOfItsInstantInEveryStream) {
  SilentLog log;
  const Clock::time_point clock{};
  using std::chrono::microseconds;
  Stream early(log, "client 1");
  Stream late(log, "client 2");
  Stream half(log, "client 3");
  Stream idle(log, "client 4");
  RecordingSink early_sink;
  RecordingSink late_sink;
  RecordingSink half_sink;
  early.Start(kCounter, 1000, false, clock + microseconds(2500), clock);  // word 0: tick 3
  late.Start(kCounter, 1000, false, clock + milliseconds(40), clock);     // on tick 40
  half.Start(kCounter, 500, false, clock + microseconds(2500), clock);    // tick 2 of 500/s
  early.Produce(clock + milliseconds(90), early_sink);                    // ahead of the others
  late.Produce(clock + milliseconds(41), late_sink);
  Stream::MarkTogether({{&early, 0}, {&late, 7}, {&half, 0}, {&idle, 0}}, wire::kMarkStartFlag,
                       clock + microseconds(60500));
  early.Produce(clock + milliseconds(200), early_sink);
  late.Produce(clock + milliseconds(200), late_sink);
  half.Produce(clock + milliseconds(200), half_sink);
  using Flagged = std::vector<std::pair<uint64_t, uint32_t>>;
  // Tick 90 at 1000/s: early had sent words up to tick 89 when the mark came.
  EXPECT_EQ(early_sink.flagged, (Flagged{{90 - 3, wire::kMarkStartFlag}}));
  EXPECT_EQ(late_sink.flagged, (Flagged{{90 - 40 + 7, wire::kMarkStartFlag}}));
  EXPECT_EQ(half_sink.flagged, (Flagged{{45 - 2, wire::kMarkStartFlag}}));
  EXPECT_EQ(early_sink.counters.front(), 0u);

  // With nobody ahead, the mark's own instant.
  Stream::MarkTogether({{&early, 0}, {&late, 0}}, wire::kMarkSecondFlag,
                       clock + microseconds(250500));
  early.Produce(clock + milliseconds(300), early_sink);
  late.Produce(clock + milliseconds(300), late_sink);
  EXPECT_EQ(early_sink.flagged.back(), std::make_pair(uint64_t{250 - 3}, wire::kMarkSecondFlag));
  EXPECT_EQ(late_sink.flagged.back(), std::make_pair(uint64_t{250 - 40}, wire::kMarkSecondFlag));
}

}  // namespace
}  // namespace nkm::server
