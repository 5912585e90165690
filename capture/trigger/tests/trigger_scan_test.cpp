// The vectorised scan against the plain word-by-word rule, on words where
// hits fall at block edges, at the ends and nowhere.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "trigger_scan.h"

namespace nkm::trigger {
namespace {

// Gives data.size() when nothing meets the condition, as FindTrigger does. With no word before,
// the first word can only hit if the condition asks for no edge.
std::size_t PlainFind(const TriggerCondition& c, std::optional<uint32_t> before,
                      const std::vector<uint32_t>& data, const std::vector<uint32_t>& marks) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::optional<uint32_t> last = i == 0 ? before : data[i - 1];
    if (last ? c.Meets(*last, data[i], marks[i]) : c.edge_mask == 0 && c.Meets(data[i], marks[i]))
      return i;
  }
  return data.size();
}

TEST(TriggerScan, FindsTheFirstHitWhereverThePlainRuleDoes) {
  // A fixed seed, so a failing round comes back the same on every run.
  std::mt19937 random(7);
  const std::vector<std::string> conditions = {"in3=r,in5=1,in9=0", "in0=e", "in31=f",
                                               "in2=1,second_mark", "start_mark"};
  for (const std::string& text : conditions) {
    std::string error;
    const auto condition = ParseTriggerCondition(text, error);
    ASSERT_TRUE(condition) << error;
    // FindTrigger tests word 0 alone and then goes in blocks of 256, so 256 words leave only a
    // tail of 255, 257 fill one block exactly, 258 add a tail of one and 513 fill two.
    for (const std::size_t length : {0, 1, 2, 255, 256, 257, 258, 513, 4000}) {
      for (int round = 0; round < 20; ++round) {
        // Mostly words that miss, so that the first hit falls anywhere.
        std::vector<uint32_t> data(length);
        std::vector<uint32_t> marks(length);
        uint32_t word = random();
        for (std::size_t i = 0; i < length; ++i) {
          if (random() % 64 == 0) word ^= 1u << (random() % 32);
          if (random() % 500 == 0) word = random();
          data[i] = word;
          marks[i] = random() % 300 == 0 ? (random() & 0xC0000000u) : 0;
        }
        // Even rounds have no word before, odd ones a random one, so both branches for the first
        // word are run.
        const std::optional<uint32_t> before =
            round % 2 == 0 ? std::nullopt : std::optional<uint32_t>(random());
        EXPECT_EQ(FindTrigger(*condition, before, data, marks),
                  PlainFind(*condition, before, data, marks))
            << text << ", " << length << " words, round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace nkm::trigger
