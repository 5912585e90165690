// The grammar's cases come from the table the Python package's tests read as
// well: each good condition's masks, slot and the words it meets, each bad
// one's whole message.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "trigger_condition.h"
#include "trigger_scan.h"

namespace nkm::trigger {
namespace {

nlohmann::json Table() {
  std::ifstream in(NKM_TRIGGER_CONDITIONS);
  return nlohmann::json::parse(in);
}

TEST(TriggerCondition, GoodConditionsGiveTheirMasksSlotAndMeetTheirWords) {
  const nlohmann::json table = Table();
  ASSERT_FALSE(table["good"].empty());
  ASSERT_FALSE(table["good_with_slot"].empty());
  for (const char* list : {"good", "good_with_slot"}) {
    for (const auto& entry : table[list]) {
      const std::string text = entry["condition"];
      SCOPED_TRACE(text);
      std::string error;
      const auto condition = ParseTriggerCondition(text, error);
      ASSERT_TRUE(condition) << error;
      EXPECT_EQ(condition->level_mask, entry["level_mask"].get<uint32_t>());
      EXPECT_EQ(condition->level_value, entry["level_value"].get<uint32_t>());
      EXPECT_EQ(condition->edge_mask, entry["edge_mask"].get<uint32_t>());
      EXPECT_EQ(condition->mark_mask, entry["mark_mask"].get<uint32_t>());
      EXPECT_EQ(condition->slot, entry.value("slot", 0));
      EXPECT_EQ(condition->text, text);
      for (const auto& words : entry["words"]) {
        const std::array<uint32_t, 2> data{words[0].get<uint32_t>(), words[1].get<uint32_t>()};
        const std::array<uint32_t, 2> marks{0, words[2].get<uint32_t>()};
        const bool meets = words[3];
        EXPECT_EQ(condition->Meets(data[0], data[1], marks[1]), meets) << words;
        // The scan agrees, given the word before as the one before its packet.
        EXPECT_EQ(FindTrigger(*condition, data[0], std::span(data).last(1),
                              std::span(marks).last(1)) == 0,
                  meets)
            << words;
      }
    }
  }
}

TEST(TriggerCondition, BadConditionsAreRefusedNamingTheBadPart) {
  const nlohmann::json table = Table();
  ASSERT_FALSE(table["bad"].empty());
  for (const auto& entry : table["bad"]) {
    const std::string text = entry["condition"];
    std::string error;
    EXPECT_FALSE(ParseTriggerCondition(text, error)) << text;
    EXPECT_EQ(error, entry["error"].get<std::string>()) << text;
  }
}

}  // namespace
}  // namespace nkm::trigger
