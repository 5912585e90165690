// nkm stream of several slots: the modules recorded in step, the command
// lines that cannot work refused, and a module out of step named on standard
// error and in the summary, with exit code 1 as for a data fault.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture_folder.h"
#include "nkm_fixture.h"

namespace nkm::tool::test {
namespace {

// Each case spoils the slot list or its mark source in one way, and must give exit code 2 with its
// own words on standard error. The last two cases depend on the demo layout: its slot 6 holds
// another type of module, and its slot 9 is not among those that "all" finds.
TEST_F(NkmTest, SlotListsThatCannotWorkAreRefusedNamingWhy) {
  StartServer("");
  const struct {
    std::vector<std::string> arguments;
    std::string says;
  } cases[] = {
      {{"3,3"}, "slot 3 is named twice"},
      {{"3,x"}, "not \"x\""},
      {{"3,17"}, "not \"17\""},
      {{"3,"}, "not \"\""},
      {{"3", "--mark-source", "3"}, "--mark-source: needs several slots"},
      {{"3,4", "--mark-source", "8"}, "slot 8 is none of the slots named"},
      {{"3,4", "--second-source", "external"}, "take their mark sources from --mark-source"},
      {{"3,6"}, "slot 6 of crate NKM-0001 holds module 0x0404, not an NKM7"},
      {{"all", "--mark-source", "9"}, "the mark source, slot 9, is none of the modules"},
  };
  for (const auto& c : cases) {
    // Rate and word count are the same plain values for each case, so that a refusal comes from
    // the case's own arguments.
    const NkmRun run = Nkm(
        Joined(Joined({"stream", "NKM-0001"}, c.arguments), {"--rate", "1000", "--words", "10"}));
    EXPECT_EQ(run.exit_code, 2) << c.arguments.front() << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST_F(NkmTest, AllTheCratesModulesAreRecordedInStep) {
  StartServer("");
  const NkmRun run =
      Nkm({"stream", "NKM-0001", "all", "--rate", "200000", "--seconds", "2.3", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const nlohmann::json summary = JsonOf(run.out);
  ASSERT_EQ(summary["modules"].size(), 3u) << run.out;
  std::vector<int> slots;
  for (const auto& module : summary["modules"]) {
    slots.push_back(module["slot"]);
    // 2.3 s at 200000 words/s is 460000 words, long enough for two second marks at least.
    EXPECT_EQ(module["words"], 460000);
    EXPECT_EQ(module["second_marks"], summary["modules"][0]["second_marks"]);
    EXPECT_GE(module["second_marks"], 2);
    EXPECT_EQ(module["out_of_step"], 0);
  }
  EXPECT_EQ(slots, (std::vector<int>{3, 4, 8}));
  EXPECT_EQ(summary["modules"][0]["mark_source"], true);
  EXPECT_EQ(summary["out_of_step"], 0);
}

TEST_F(NkmTest, AModuleOutOfStepIsNamedAtOnceAndEndsWithExitOne) {
  StartServer("");
  Control({"skew", "7", "--crate", "NKM-0001", "--slot", "8"});
  const NkmRun late = Nkm({"stream", "NKM-0001", "3,4,8", "--mark-source", "4", "--rate", "200000",
                           "--seconds", "3", "--json"});
  EXPECT_EQ(late.exit_code, 1) << late.err;
  EXPECT_NE(late.err.find("NKM-0001 slot 8 out of step at word "), std::string::npos) << late.err;
  EXPECT_NE(late.err.find("its second mark 7 words later"), std::string::npos) << late.err;
  const nlohmann::json summary = JsonOf(late.out);
  EXPECT_EQ(summary["end"], "stopped at fault");
  // The summary keeps the order 3, 4, 8 of the command line: index 2 is the skewed slot 8, index 1
  // the mark source, slot 4.
  EXPECT_EQ(summary["modules"][2]["out_of_step_places"][0]["offset"], 7) << late.out;
  EXPECT_EQ(summary["modules"][1]["mark_source"], true);

  Control({"clear"});
  Control({"unplug-marks", "--crate", "NKM-0001", "--slot", "4"});
  // With no --mark-source given, the message must name slot 3, the first in the list, as the
  // source.
  const NkmRun off = Nkm({"stream", "NKM-0001", "3,4", "--rate", "1000", "--words", "100"});
  EXPECT_EQ(off.exit_code, 1) << off.err;
  EXPECT_NE(off.err.find("slot 4 saw no start mark from slot 3"), std::string::npos) << off.err;
}

// The words of a one-module raw file.
std::vector<uint32_t> RawData(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> data;
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    uint32_t word = 0;
    // Each record is 8 bytes, of which the first 4 are the data word, lowest byte first: 01 02 00
    // 00 reads as 513. The cast keeps a byte above 127 from being sign-extended over the bits
    // already gathered.
    for (int b = 3; b >= 0; --b) word = word << 8 | static_cast<unsigned char>(bytes[at + b]);
    data.push_back(word);
  }
  return data;
}

TEST_F(NkmTest, ATriggerOnOneModulesLineCutsEveryModulesWindowAtTheSameWords) {
  StartServer("");
  const CaptureFolder folder;
  // Slot 4's walking one reaches line 5 once every 32 words.
  const NkmRun run =
      Nkm({"stream", "NKM-0001", "3,4", "--rate", "100000", "--trigger", "s4.in5=r", "--pre", "10",
           "--post", "20", "--repeat", "3", "-o", folder.File("ev.raw"), "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(JsonOf(run.out)["trigger"]["events"], 3);
  const std::vector<uint32_t> counter = RawData(folder.File("ev-s03.raw"));
  const std::vector<uint32_t> walking = RawData(folder.File("ev-s04.raw"));
  ASSERT_EQ(walking.size(), counter.size());
  std::ifstream index(folder.File("ev.raw.events"));
  std::string line;
  // The first line is read and dropped, as it holds the column names.
  std::getline(index, line);
  int events = 0;
  std::vector<uint32_t> offsets;
  while (std::getline(index, line)) {
    // event,trigger_word,first_word,words,trigger_index,file_word,...
    std::vector<uint64_t> field;
    std::size_t at = 0;
    for (int i = 0; i < 6; ++i) {
      const std::size_t comma = line.find(',', at);
      field.push_back(std::stoull(line.substr(at, comma - at)));
      at = comma + 1;
    }
    // The trigger's index counts from its window's start, the file word from the file's: a window
    // at file word 30 with trigger index 10 has its trigger at word 40.
    const uint64_t first = field[5], words = field[3], trigger = first + field[4];
    // Both files were found equally long above, so this bound covers the reads from either one.
    ASSERT_LE(first + words, walking.size()) << line;
    EXPECT_EQ(walking[trigger], 1u << 5) << line;
    EXPECT_EQ(walking[trigger - 1], 1u << 4) << line;
    // Both modules' words are of one instant: the counter's value at each
    // trigger word is as far along from line 5 in every window.
    offsets.push_back((counter[trigger] - 5) % 32);
    // The counter module's words of the same window follow on, word for word.
    for (uint64_t i = first + 1; i < first + words; ++i) {
      ASSERT_EQ(counter[i], counter[i - 1] + 1) << line << " at " << i;
    }
    ++events;
  }
  EXPECT_EQ(events, 3);
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), offsets.front()), 3);
}

}  // namespace
}  // namespace nkm::tool::test
