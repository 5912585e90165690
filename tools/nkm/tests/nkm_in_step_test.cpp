// nkm stream of several slots: the modules recorded in step, the command
// lines that cannot work refused, and a module out of step named on standard
// error and in the summary, with exit code 1 as for a data fault.
#include <string>
#include <vector>

#include "nkm_fixture.h"

namespace nkm::tool::test {
namespace {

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
  EXPECT_EQ(summary["modules"][2]["out_of_step_places"][0]["offset"], 7) << late.out;
  EXPECT_EQ(summary["modules"][1]["mark_source"], true);

  Control({"clear"});
  Control({"unplug-marks", "--crate", "NKM-0001", "--slot", "4"});
  const NkmRun off = Nkm({"stream", "NKM-0001", "3,4", "--rate", "1000", "--words", "100"});
  EXPECT_EQ(off.exit_code, 1) << off.err;
  EXPECT_NE(off.err.find("slot 4 saw no start mark from slot 3"), std::string::npos) << off.err;
}

}  // namespace
}  // namespace nkm::tool::test
