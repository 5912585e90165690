// The stream ring between the reader thread and the receiving call.
#include "stream_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace nkm::module_client {
namespace {

using namespace std::chrono_literals;

// Writes `count` words as the reader does: data words value, mark words ~value.
void Produce(StreamRing& ring, uint32_t first_value, std::size_t count) {
  // Four parts are enough: data and marks are separate runs, and each is cut in two at most, at
  // the end of the ring.
  std::array<iovec, 4> parts;
  const std::size_t used = ring.WritableParts(count, parts);
  std::vector<uint32_t> planar;
  for (std::size_t i = 0; i < count; ++i) planar.push_back(first_value + static_cast<uint32_t>(i));
  // All marks follow all data, the order in which the parts are filled below. A mark is the
  // complement of its data word, so a wrong pairing shows in the values.
  for (std::size_t i = 0; i < count; ++i)
    planar.push_back(~(first_value + static_cast<uint32_t>(i)));
  const auto* from = reinterpret_cast<const uint8_t*>(planar.data());
  for (std::size_t p = 0; p < used; ++p) {
    std::memcpy(parts[p].iov_base, from, parts[p].iov_len);
    from += parts[p].iov_len;
  }
  // Publishing makes the words visible to Take, so it must follow the copy; otherwise another
  // thread could take slots not yet written.
  ring.Publish(count);
}

// Taking 10 of 12 words leaves 110 and 111, so 14 of 16 are free. The next 14 start at slot 12:
// four fit before the end and ten go to the front, and the full ring must come out as 110 to 125.
TEST(StreamRing, KeepsDataAndMarksPairedAcrossTheWrap) {
  StreamRing ring(16);
  std::vector<uint32_t> data(16, 0xDEADBEEF);
  std::vector<uint32_t> marks(16, 0xDEADBEEF);
  Produce(ring, 100, 12);
  ASSERT_EQ(ring.Take(data.data(), marks.data(), 10), 10u);
  EXPECT_EQ(ring.FreeWords(), 14u);

  Produce(ring, 112, 14);  // runs over the end of the ring
  EXPECT_EQ(ring.FreeWords(), 0u);
  ASSERT_EQ(ring.Take(data.data(), marks.data(), 16), 16u);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(data[i], 110 + i);
    EXPECT_EQ(marks[i], ~(110 + i));
  }
  EXPECT_EQ(ring.Take(data.data(), marks.data(), 16), 0u);
}

TEST(StreamRing, TakeNeverWritesPastWhatItWasAskedFor) {
  StreamRing ring(16);
  Produce(ring, 0, 8);
  std::vector<uint32_t> data(8, 0xA5A5A5A5);
  std::vector<uint32_t> marks(8, 0xA5A5A5A5);
  // Eight words are ready but three are asked for, so index 3 must keep its filler in both arrays.
  ASSERT_EQ(ring.Take(data.data(), marks.data(), 3), 3u);
  EXPECT_EQ(data[3], 0xA5A5A5A5u);
  EXPECT_EQ(marks[3], 0xA5A5A5A5u);
  EXPECT_EQ(ring.Take(nullptr, nullptr, 0), 0u);
}

TEST(StreamRing, DiscardStaysBetweenTailAndHead) {
  StreamRing ring(16);
  Produce(ring, 0, 6);
  // The argument is a stream position, not a number of words: 4 moves the tail, 2 lies behind it
  // and changes nothing, and 100 stops at the head, 6.
  ring.DiscardUpTo(4);
  EXPECT_EQ(ring.tail(), 4u);
  ring.DiscardUpTo(2);
  EXPECT_EQ(ring.tail(), 4u);
  ring.DiscardUpTo(100);
  EXPECT_EQ(ring.tail(), 6u);
}

TEST(StreamRing, ReportsEachGapOnceWithItsWordsAtTheFirstCheckThatReachesIt) {
  StreamRing ring(16);
  Produce(ring, 0, 4);
  ring.RecordLoss(6);  // a gap before word 4
  Produce(ring, 10, 4);
  ring.RecordLoss(uint64_t{1} << 20);  // and before word 8, of the counter's whole range,
  ring.RecordLoss(3);                  // then more at the same place

  // Takes out the losses at positions below end, so asking again finds none. Losses at one
  // position are merged: the two at 8 come back as 1048576 + 3 = 1048579 words.
  const auto taken = [&](uint64_t end) {
    std::vector<StreamLoss> losses;
    ring.TakeLossesBefore(end, losses);
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (const StreamLoss& loss : losses) pairs.emplace_back(loss.position, loss.words);
    return pairs;
  };
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(taken(4), Pairs{}) << "the gap lies after word 3";
  EXPECT_EQ(taken(5), (Pairs{{4, 6}}));
  EXPECT_EQ(taken(8), Pairs{});
  EXPECT_EQ(taken(100), (Pairs{{8, (uint64_t{1} << 20) + 3}}));
  EXPECT_EQ(taken(100), Pairs{});
}

TEST(StreamRing, GapsPastItsBoundStillCountEveryWord) {
  StreamRing ring(4096);
  uint64_t recorded = 0;
  uint64_t overflowed = 0;
  for (uint32_t i = 0; i < 3000; ++i) {
    Produce(ring, i, 1);
    ring.RecordLoss(i + 1);
    recorded += i + 1;
    if (i % 3 == 0) {  // words that came and found no room, at the same place
      ring.RecordOverflow(7);
      recorded += 7;
      overflowed += 7;
    }
  }
  std::vector<StreamLoss> losses;
  ring.TakeLossesBefore(UINT64_MAX, losses);
  // Fewer entries than gaps means some were merged, yet the sums stay exact: 1 to 3000 add up to
  // 4501500, and 1000 overflows of 7 words bring the total to 4508500, of which in_ring holds
  // 7000.
  EXPECT_LT(losses.size(), 3000u);
  uint64_t total = 0;
  uint64_t in_ring = 0;
  for (const StreamLoss& loss : losses) {
    EXPECT_LE(loss.in_ring, loss.words);
    total += loss.words;
    in_ring += loss.in_ring;
  }
  EXPECT_EQ(total, recorded);
  EXPECT_EQ(in_ring, overflowed);
}

TEST(StreamRing, WaitEndsOnWordsOnPokeOrAtTheDeadline) {
  StreamRing ring(1024);
  const auto far = client::Clock::now() + 10s;

  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    Produce(ring, 0, 100);
  });
  ring.WaitFor(100, ring.pokes(), far);
  EXPECT_EQ(ring.head(), 100u);
  producer.join();

  // The count is read before the poker starts, so a poke that lands before the wait begins still
  // ends it.
  const uint64_t seen = ring.pokes();
  std::thread poker([&] {
    std::this_thread::sleep_for(20ms);
    ring.Poke();
  });
  ring.WaitFor(1000, seen, far);
  EXPECT_NE(ring.pokes(), seen);
  poker.join();

  const auto before = client::Clock::now();
  // Neither enough words nor a poke will come, so only the deadline can end this wait.
  ring.WaitFor(1000, ring.pokes(), before + 30ms);
  EXPECT_GE(client::Clock::now() - before, 30ms);
  EXPECT_LT(client::Clock::now() - before, 5s);
}

}  // namespace
}  // namespace nkm::module_client
