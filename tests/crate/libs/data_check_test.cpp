// The data check over built stream words: where it stops is where the first
// word that does not follow lies, inside the vector blocks and in the tail.
#include "data_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "nkm/wire/stream_word.h"
#include "nkm7api.h"

namespace nkm::module_client {
namespace {

// The two vectors run in parallel: marks[i] belongs to data[i], and both have the same length.
struct Packet {
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;
};

// Words as the server makes them, with a mark flag now and then.
Packet MakePacket(std::size_t count, uint32_t first_counter) {
  Packet packet;
  for (std::size_t i = 0; i < count; ++i) {
    // The multiplier scatters neighbouring indexes over the 32 bits, and the words are the same on
    // every run.
    const uint32_t data = static_cast<uint32_t>(i * 2654435761u);
    // Index 0 is divisible by both numbers and takes the first branch.
    const uint32_t flags = i % 97 == 0   ? NKM7_MARK_SECOND_FLAG
                           : i % 89 == 0 ? NKM7_MARK_START_FLAG
                                         : 0;
    packet.data.push_back(data);
    packet.marks.push_back(
        wire::MakeMarkWord(data, first_counter + static_cast<uint32_t>(i), flags));
  }
  return packet;
}

// The count of good words is also the index of the first bad one, or the packet's size when there
// is none.
std::size_t Check(const Packet& packet, uint32_t first_counter) {
  return CountGoodWords(packet.data.data(), packet.marks.data(), packet.data.size(), first_counter);
}

TEST(DataCheck, PassesAWholeStreamAcrossTheCounterWrap) {
  // The mask is 2^20 - 1, so the counter starts at 1047075, reaches 1048575 at word 1500 and is 0
  // at word 1501.
  constexpr uint32_t kNearWrap = NKM7_MARK_COUNTER_MASK - 1500;
  const Packet packet = MakePacket(5000, kNearWrap);
  EXPECT_EQ(Check(packet, kNearWrap), 5000u);
  EXPECT_EQ(Check(MakePacket(0, 0), 0), 0u);
  EXPECT_EQ(Check(MakePacket(3, 7), 7), 3u);
}

TEST(DataCheck, StopsAtTheFirstBadWord) {
  struct Fault {
    const char* what;
    std::size_t at;
    void (*apply)(Packet&, std::size_t);
  };
  const auto flip_data = [](Packet& p, std::size_t i) { p.data[i] ^= 0x00010000u; };
  // The marks are rebuilt with their check bytes, so the counter alone is wrong. The words after
  // the jump follow one another again, which leaves the jump itself as the place to stop.
  const auto skip_counter = [](Packet& p, std::size_t i) {
    for (std::size_t j = i; j < p.data.size(); ++j) {
      p.marks[j] = wire::MakeMarkWord(p.data[j], static_cast<uint32_t>(j + 1), 0);
    }
  };
  // The data and the counter stay as they were, so nothing but the check byte can give this word
  // away.
  const auto bad_check_byte = [](Packet& p, std::size_t i) { p.marks[i] ^= 1u << 24; };
  const auto reserved_bit = [](Packet& p, std::size_t i) { p.marks[i] |= 1u << 28; };
  const Fault faults[] = {
      {"flipped data bit, first word", 0, flip_data},
      {"flipped data bit, in a later block", 2048 + 5, flip_data},
      {"flipped data bit, in the tail", 4100, flip_data},
      {"counter jumps, inside the first block", 700, skip_counter},
      {"counter jumps, at a block boundary", 1024, skip_counter},
      {"check byte wrong", 3000, bad_check_byte},
      {"reserved bit set", 4101, reserved_bit},
  };
  for (const Fault& fault : faults) {
    // 4103 is 4096 + 7, so the faults at 4100 and 4101 fall into the last seven words, behind the
    // boundary at 4096.
    Packet packet = MakePacket(4103, 0);
    fault.apply(packet, fault.at);
    EXPECT_EQ(Check(packet, 0), fault.at) << fault.what;
  }
}

TEST(DataCheck, AWrongFirstCounterFailsTheFirstWord) {
  const Packet packet = MakePacket(2000, 50);
  EXPECT_EQ(Check(packet, 49), 0u);
  // The value is 50 + 2^20, whose low 20 bits are 50 again.
  EXPECT_EQ(Check(packet, 50 + NKM7_MARK_COUNTER_MASK + 1), 2000u) << "counter is modulo 2^20";
}

}  // namespace
}  // namespace nkm::module_client
