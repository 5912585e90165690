// The grammar's cases come from the table the Python package's tests read as
// well: each good condition's masks, slot and the words it meets, each bad
// one's whole message.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "event_windows.h"
#include "trigger_condition.h"
#include "trigger_scan.h"

namespace nkm::trigger {
namespace {

// If the table at NKM_TRIGGER_CONDITIONS cannot be opened or is not JSON, parse throws and the
// calling test fails, rather than going on with an empty table.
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
      // Each row holds the word before, the word, its mark word and whether they meet. With
      // `in3=r`, a row 0, 8, 0, true would say that bit 3 rises.
      for (const auto& words : entry["words"]) {
        const std::array<uint32_t, 2> data{words[0].get<uint32_t>(), words[1].get<uint32_t>()};
        // The leading 0 only keeps marks in step with data, so that last(1) takes the mark of the
        // second word. FindTrigger then sees one word and returns 0 on a hit or 1, the span's
        // size, on a miss.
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

// The first trigger word of `words` fed from its first word on, cut into
// feeds at `cuts`; nothing when none.
std::optional<uint64_t> FirstTrigger(const TriggerCondition& condition,
                                     const std::vector<uint32_t>& words,
                                     const std::vector<std::size_t>& cuts) {
  EventWindows windows(condition, 1, 0, 0, 0, 1);
  std::optional<uint64_t> found;
  const auto sink = [&](const TriggerEvent& e) {
    found = e.trigger_word;
    return true;
  };
  // With every mark word 0, a condition that also asks for a mark flag can have no trigger here.
  const std::vector<uint32_t> marks(words.size(), 0);
  std::size_t at = 0;
  // Cuts must be in rising order and within words, as `cut - at` is unsigned. Cuts 2 and 5 in 8
  // words give feeds of 2, 3 and 3 words; with no cuts, the feed after the loop takes everything.
  for (const std::size_t cut : cuts) {
    // EXPECT and not ASSERT, since ASSERT returns from the function without a value and this one
    // has to return one.
    EXPECT_TRUE(windows.Feed(std::span(words).subspan(at, cut - at),
                             std::span(marks).subspan(at, cut - at), cut - at, sink));
    at = cut;
  }
  EXPECT_TRUE(windows.Feed(std::span(words).subspan(at), std::span(marks).subspan(at),
                           words.size() - at, sink));
  EXPECT_TRUE(windows.Finish(sink));
  return found;
}

TEST(TriggerCondition, WidthConditionsGiveTheirPartsAndTriggerWhereverTheFeedsAreCut) {
  const nlohmann::json table = Table();
  ASSERT_FALSE(table["good_widths"].empty());
  // at() throws on a name missing from these maps, so a misspelt entry fails the test. An idle
  // part is parsed as kEither, so its entries have to say either.
  const std::map<std::string, WidthTest::Level> levels = {{"high", WidthTest::Level::kHigh},
                                                          {"low", WidthTest::Level::kLow},
                                                          {"either", WidthTest::Level::kEither}};
  const std::map<std::string, WidthTest::Kind> kinds = {{"shorter", WidthTest::Kind::kShorter},
                                                        {"longer", WidthTest::Kind::kLonger},
                                                        {"idle", WidthTest::Kind::kIdle}};
  for (const auto& entry : table["good_widths"]) {
    const std::string text = entry["condition"];
    SCOPED_TRACE(text);
    std::string error;
    const auto condition = ParseTriggerCondition(text, error);
    ASSERT_TRUE(condition) << error;
    ASSERT_TRUE(condition->width);
    const auto& width = entry["width"];
    EXPECT_EQ(condition->width->line, width["line"].get<unsigned>());
    EXPECT_EQ(condition->width->level, levels.at(width["level"]));
    EXPECT_EQ(condition->width->kind, kinds.at(width["kind"]));
    EXPECT_EQ(condition->width->words, width["words"].get<uint64_t>());
    EXPECT_EQ(condition->level_mask, entry["level_mask"].get<uint32_t>());
    EXPECT_EQ(condition->level_value, entry["level_value"].get<uint32_t>());
    EXPECT_EQ(condition->edge_mask, entry["edge_mask"].get<uint32_t>());
    EXPECT_EQ(condition->mark_mask, entry["mark_mask"].get<uint32_t>());
    EXPECT_EQ(condition->slot, entry.value("slot", 0));
    for (const auto& stream : entry["streams"]) {
      const auto words = stream[0].get<std::vector<uint32_t>>();
      // A null says that no word of the stream triggers, which FirstTrigger reports as nullopt
      // because its sink is never called.
      const std::optional<uint64_t> expected =
          stream[1].is_null() ? std::nullopt : std::optional<uint64_t>(stream[1].get<uint64_t>());
      EXPECT_EQ(FirstTrigger(*condition, words, {}), expected) << stream;
      // The line's run goes on across feeds: cut once anywhere, and at every word.
      std::vector<std::size_t> every;
      // Cut 0 and a cut at the end are left out, as they would only add an empty feed. For 4 words
      // the cuts are 1, 2 and 3, and together they give four feeds of one word each.
      for (std::size_t cut = 1; cut < words.size(); ++cut) {
        EXPECT_EQ(FirstTrigger(*condition, words, {cut}), expected) << stream << " cut " << cut;
        every.push_back(cut);
      }
      EXPECT_EQ(FirstTrigger(*condition, words, every), expected) << stream << " word by word";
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
    // The message is compared whole, so rewording a refusal in the parser, or changing a limit it
    // prints such as kMaxWidthWords, means changing the table's entries that show it.
    EXPECT_EQ(error, entry["error"].get<std::string>()) << text;
  }
}

}  // namespace
}  // namespace nkm::trigger
