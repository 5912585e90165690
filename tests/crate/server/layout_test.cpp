// The layout loader: a good file gives its crates, slots, patterns and faults;
// every kind of mistake gives a message naming its place, never a crash.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/layout.h"

namespace nkm::server {
namespace {

// One text mixes the accepted spellings: a code as a hex string or a plain number, a slot with a
// port but no code, and a crate with no slots at all. The checks then show how each of them comes
// out after parsing.
TEST(Layout, AGoodFileGivesItsCratesSlotsPatternsAndFaults) {
  const LayoutResult result = ParseLayout(R"({
    "crates": [
      {"serial": "NKM-0001", "slots": [
        {"slot": 1, "code": "0x0101"},
        {"slot": 3, "port": {"pattern": "counter", "start": 5, "step": 2}},
        {"slot": 16, "code": 1799}]},
      {"serial": "ABCDEFGHIJKLMNOP", "slots": [
        {"slot": 2, "port": {"pattern": "random", "seed": "0x10"}}]},
      {"serial": "EMPTY"}
    ],
    "faults": [
      {"command": "stall", "ms": 50, "crate": "NKM-0001", "slot": 3},
      {"command": "fail", "operation": "list_crates", "code": -12, "count": 2}
    ]})");
  // The asserts on the result and on the crate count come first because the lines below index into
  // the vectors; a failed parse would otherwise be read past its end.
  ASSERT_TRUE(result.ok) << result.error;
  const Layout& layout = result.layout;
  ASSERT_EQ(layout.crates.size(), 3u);
  // Slot numbers in the file count from 1 and the vector from 0, so slot 1 is slots[0], slot 3 is
  // slots[2] and slot 16 is slots[15]. Slot 2 is not mentioned in the file and still has an entry,
  // with kCodeEmpty.
  EXPECT_EQ(layout.crates[0].slots[0].code, 0x0101);
  EXPECT_EQ(layout.crates[0].slots[1].code, kCodeEmpty);
  // Slot 3 gives a port and no code: the port alone makes it an NKM7.
  EXPECT_EQ(layout.crates[0].slots[2].code, kCodeNkm7);
  EXPECT_EQ(layout.crates[0].slots[2].port.kind, PatternKind::kCounter);
  EXPECT_EQ(layout.crates[0].slots[2].port.start, 5u);
  EXPECT_EQ(layout.crates[0].slots[2].port.step, 2u);
  // The opposite case of slot 3: 1799 is the NKM7 code written in decimal (0x0707), with no port,
  // so the port's pattern falls back to a counter.
  EXPECT_EQ(layout.crates[0].slots[15].code, kCodeNkm7);
  EXPECT_EQ(layout.crates[0].slots[15].port.kind, PatternKind::kCounter) << "the default port";
  // Sixteen characters, the longest serial the loader takes; the table of mistakes below has one
  // of seventeen.
  EXPECT_EQ(layout.crates[1].serial, "ABCDEFGHIJKLMNOP");
  // The seed was written as the string "0x10", so a port's numbers may be hex strings just as
  // codes may.
  EXPECT_EQ(layout.crates[1].slots[1].port.seed, 16u);
  ASSERT_EQ(layout.faults.size(), 2u);
  // A fault is a variant with one type per command. std::get_if gives null when it holds another
  // type, so the pointer is asserted before it is used.
  const auto* stall = std::get_if<StallCommand>(&layout.faults[0]);
  ASSERT_NE(stall, nullptr);
  EXPECT_EQ(stall->ms, 50u);
  // A fault's target keeps the slot number as the file has it, counted from 1; it is not an index
  // into slots.
  EXPECT_EQ(stall->target.slot, 3);
  const auto* fail = std::get_if<FailCommand>(&layout.faults[1]);
  ASSERT_NE(fail, nullptr);
  EXPECT_EQ(fail->operation, Operation::kListCrates);
  EXPECT_EQ(fail->count, 2u);
  EXPECT_FALSE(layout.crates[0].mark_lines) << "no mark_lines: one line for every NKM7";
}

// Slot 9 is an NKM7 that no mark line names, and the layout is still good: a list of lines need
// not cover the crate's NKM7s.
TEST(Layout, MarkLinesAndTheMarkFaultsAreRead) {
  const LayoutResult result = ParseLayout(R"({
    "crates": [
      {"serial": "A", "slots": [
        {"slot": 3, "port": {"pattern": "counter"}},
        {"slot": 4, "port": {"pattern": "counter"}},
        {"slot": 8, "port": {"pattern": "counter"}},
        {"slot": 9, "port": {"pattern": "counter"}}],
       "mark_lines": [[4, 3], [], [8]]}
    ],
    "faults": [
      {"command": "skew", "words": 7, "crate": "A", "slot": 4},
      {"command": "unplug_marks", "crate": "A", "slot": 8}
    ]})");
  ASSERT_TRUE(result.ok) << result.error;
  const auto& lines = result.layout.crates[0].mark_lines;
  // mark_lines is optional, and being present is different from being left out, so it is tested
  // before it is dereferenced.
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::vector<uint8_t>>{{4, 3}, {}, {8}}));
  ASSERT_EQ(result.layout.faults.size(), 2u);
  const auto* skew = std::get_if<SkewCommand>(&result.layout.faults[0]);
  ASSERT_NE(skew, nullptr);
  EXPECT_EQ(skew->words, 7u);
  // "unplug_marks" has no type of its own; it becomes a MarkLineCommand with plugged set to false.
  const auto* unplug = std::get_if<MarkLineCommand>(&result.layout.faults[1]);
  ASSERT_NE(unplug, nullptr);
  EXPECT_FALSE(unplug->plugged);
}

// Most texts hold a single mistake in an otherwise good layout, so the message can only come from
// the check under test. A new check in the loader wants a row here.
TEST(Layout, MistakesAreNamedWithTheirPlace) {
  // `error` is a piece of the expected message, not the whole of it; a row that gives only the
  // place leaves the wording free.
  struct Case {
    const char* text;
    const char* error;
  };
  // Places count from 0 and slot numbers from 1: in [[2, 17]] the bad slot 17 is at
  // mark_lines[0][1]. Several rows sit one past a limit: 65536 for a 16-bit code, 4294967296 for a
  // 32-bit step, 281474976710657 for words (the limit is 2^48), and seventeen mark lines. The code
  // 18446744073709551615 is 2^64 - 1, which would pass for -1 if it were narrowed to a signed
  // number before the check. 1e9999 is too large for a double, so the JSON parser itself turns it
  // down.
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{\"crates\": [", "not valid JSON"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 1e9999}]}]})", "not valid JSON"},
      {"[1]", "layout: must be a JSON object"},
      {"{}", "crates: must be a list of at least one crate"},
      {R"({"crates": []})", "crates: must be a list of at least one crate"},
      {R"({"crates": [7]})", "crates[0]: must be an object"},
      {R"({"crates": [{}]})", "crates[0].serial: must be a string of 1 to 16 characters"},
      {R"({"crates": [{"serial": ""}]})", "crates[0].serial"},
      {R"({"crates": [{"serial": "ABCDEFGHIJKLMNOPQ"}]})", "crates[0].serial"},
      {R"({"crates": [{"serial": "A"}, {"serial": "A"}]})",
       "crates[1].serial: \"A\" is listed twice"},
      {R"({"crates": [{"serial": "A", "slots": {}}]})", "crates[0].slots: must be a list"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 0, "code": 1}]}]})",
       "crates[0].slots[0].slot: must be a slot number from 1 to 16"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": -1, "code": 1}]}]})",
       "crates[0].slots[0].slot"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 1.5, "code": 1}]}]})",
       "crates[0].slots[0].slot"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "code": 1}, {"slot": 2, "code": 3}]}]})",
       "crates[0].slots[1].slot: slot listed twice"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2}]}]})",
       "crates[0].slots[0].code: is missing or above 0xFFFF"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "code": 65536}]}]})",
       "crates[0].slots[0].code"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "code": "0x7q"}]}]})",
       "crates[0].slots[0].code: must be a number"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "code": "-1"}]}]})",
       "crates[0].slots[0].code: must be a number"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "code": 257, "port": {"pattern": "counter"}}]}]})",
       "crates[0].slots[0].port: only an NKM7"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": {"pattern": "sawtooth"}}]}]})",
       "crates[0].slots[0].port.pattern: must be"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": "counter"}]}]})",
       "crates[0].slots[0].port: must be an object"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": {"pattern": "counter", "step": 4294967296}}]}]})",
       "crates[0].slots[0].port.step: must be a number from 0 to 4294967295"},
      {R"({"crates": [{"serial": "A"}], "faults": {}})", "faults: must be a list"},
      {R"({"crates": [{"serial": "A"}], "faults": [{"command": "status"}]})",
       "faults[0]: only fail, drop_word, corrupt_word, glitch, stall, hold, skew and unplug_marks"},
      {R"({"crates": [{"serial": "A"}], "faults": [{"command": "plug_marks"}]})",
       "faults[0]: only fail"},
      {R"({"crates": [{"serial": "A"}], "faults": [{"command": "skew", "crate": "A"}]})",
       "faults[0]: \"words\" is missing"},
      {R"({"crates": [{"serial": "A"}], "faults": [{"command": "skew", "words": 281474976710657}]})",
       "faults[0]: \"words\" must be from 0 to 281474976710656"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "code": 3}]}], "faults": [{"command": "unplug_marks", "crate": "A", "slot": 2}]})",
       "faults[0]: slot 2 of crate A holds no NKM7"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": {"pattern": "counter"}}], "mark_lines": {}}]})",
       "crates[0].mark_lines: must be a list of mark lines"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": {"pattern": "counter"}}], "mark_lines": [2]}]})",
       "crates[0].mark_lines[0]: must be a list of slots"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": {"pattern": "counter"}}], "mark_lines": [[2, 17]]}]})",
       "crates[0].mark_lines[0][1]: must be a slot number from 1 to 16"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": {"pattern": "counter"}}], "mark_lines": [["2"]]}]})",
       "crates[0].mark_lines[0][0]: must be a slot number"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": {"pattern": "counter"}}, {"slot": 5, "code": 1}], "mark_lines": [[2, 5]]}]})",
       "crates[0].mark_lines[0][1]: slot 5 holds no NKM7"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": {"pattern": "counter"}}], "mark_lines": [[3]]}]})",
       "crates[0].mark_lines[0][0]: slot 3 holds no NKM7"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": {"pattern": "counter"}}, {"slot": 4, "port": {"pattern": "counter"}}], "mark_lines": [[2, 4], [4]]}]})",
       "crates[0].mark_lines[1][0]: slot 4 is on mark line 0 already"},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 2, "port": {"pattern": "counter"}}], "mark_lines": [[2], [2]]}]})",
       "crates[0].mark_lines[1][0]: slot 2 is on mark line 0 already"},
      {R"({"crates": [{"serial": "A", "mark_lines": [[], [], [], [], [], [], [], [], [], [], [], [], [], [], [], [], []]}]})",
       "crates[0].mark_lines: at most 16 mark lines"},
      {R"({"crates": [{"serial": "A"}], "faults": [{"command": "fail", "operation": "x", "code": -1}]})",
       "faults[0]: \"operation\" must be one of"},
      {R"({"crates": [{"serial": "A"}], "faults": [{"command": "fail", "operation": "config", "code": 18446744073709551615}]})",
       "faults[0]: \"code\" must be a negative result code"},
      {R"({"crates": [{"serial": "A"}], "faults": [{"command": "fail", "operation": "config", "code": -1, "count": 0}]})",
       "faults[0]: \"count\""},
      {R"({"crates": [{"serial": "A"}], "faults": [{"command": "drop_word", "afterwards": 3}]})",
       "faults[0]: unknown field \"afterwards\""},
      {R"({"crates": [{"serial": "A"}], "faults": [{"command": "hold", "crate": "B"}]})",
       "faults[0]: no crate with serial \"B\""},
      {R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "code": 2}]}], "faults": [{"command": "hold", "crate": "A", "slot": 1}]})",
       "faults[0]: slot 1 of crate A holds no NKM7"},
  };
  // EXPECT and not ASSERT in the loop, so one bad row does not hide the rows after it; the text is
  // printed because the rows have no names.
  for (const Case& c : cases) {
    const LayoutResult result = ParseLayout(c.text);
    EXPECT_FALSE(result.ok) << c.text;
    EXPECT_NE(result.error.find(c.error), std::string::npos)
        << c.text << "\n  gave: " << result.error << "\n  want: " << c.error;
  }
}

TEST(Layout, TooManyCratesAreRefused) {
  // The serials run from C0 to C256 and are all different, so the refusal cannot come from the
  // check for a serial listed twice. 257 crates is one over the limit.
  std::string text = R"({"crates": [)";
  for (int i = 0; i < 257; ++i) {
    // Every crate but the first brings its own leading comma, which keeps the list valid JSON.
    text += i ? R"(,{"serial": "C)" : R"({"serial": "C)";
    text += std::to_string(i);
    text += R"("})";
  }
  text += "]}";
  const LayoutResult result = ParseLayout(text);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("at most 256 crates"), std::string::npos) << result.error;
}

// A layout's standing faults count towards the cap on armed faults as the
// same commands at run time do: a stream fault once for each NKM7 it names.
TEST(Layout, MoreStandingFaultsThanMayBeArmedAreRefused) {
  // Builds a layout with two NKM7s and `fails` fail commands, each of which counts once. `extra`
  // goes in after them as it is, so it must start with its own comma, and that needs at least one
  // fail before it.
  const auto layout_with = [](std::size_t fails, const std::string& extra) {
    std::string text =
        R"({"crates": [{"serial": "A", "slots": [{"slot": 1, "port": {"pattern": "counter"}},
                                                     {"slot": 2, "port": {"pattern": "counter"}}]}],
                        "faults": [)";
    for (std::size_t i = 0; i < fails; ++i) {
      // The std::string around the second literal is needed: two plain char pointers cannot be
      // added.
      text += (i ? "," : "") +
              std::string(R"({"command": "fail", "operation": "config", "code": -12})");
    }
    return text + extra + "]}";
  };
  // Exactly the cap is still accepted.
  EXPECT_TRUE(ParseLayout(layout_with(kMaxArmedFaults, "")).ok);
  // drop_word names no crate or slot here, so it stands for both NKM7s and counts twice:
  // kMaxArmedFaults - 2 + 2 is just the cap.
  EXPECT_TRUE(ParseLayout(layout_with(kMaxArmedFaults - 2, R"(, {"command": "drop_word"})")).ok);
  // Each of these comes to kMaxArmedFaults + 1: by one fail too many, or by a stream fault that
  // counts twice on top of kMaxArmedFaults - 1. If such a fault were counted once, the last two
  // would wrongly pass.
  for (const std::string& text :
       {layout_with(kMaxArmedFaults + 1, ""),
        layout_with(kMaxArmedFaults - 1, R"(, {"command": "drop_word"})"),
        layout_with(kMaxArmedFaults - 1, R"(, {"command": "stall", "ms": 5})")}) {
    const LayoutResult result = ParseLayout(text);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("armed faults"), std::string::npos) << result.error;
  }
  // The fails already fill the cap, so a hold that counted even once would be refused.
  const LayoutResult held = ParseLayout(layout_with(kMaxArmedFaults, R"(, {"command": "hold"})"));
  EXPECT_TRUE(held.ok) << "a hold arms nothing that grows: " << held.error;
}

TEST(Layout, AFileThatCannotBeReadIsNamed) {
  const LayoutResult result = LoadLayoutFile("/nonexistent/layout.json");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "/nonexistent/layout.json: cannot be read");

  const std::string path = ::testing::TempDir() + "broken-layout.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << R"({"crates": [{"serial": 5}]})";
  const LayoutResult broken = LoadLayoutFile(path);
  // The loader puts the path in front of the parser's own message. A serial of the wrong type gets
  // the same message as one of the wrong length.
  EXPECT_EQ(broken.error, path + ": crates[0].serial: must be a string of 1 to 16 characters");
}

TEST(Layout, TheDemoHasSeveralCratesNkm7sAndOtherModules) {
  const Layout demo = DemoLayout();
  // Asserted, since the next two lines index both crates. Their serials matter beyond this test:
  // StartStream in the protocol helpers opens NKM-0001 by default.
  ASSERT_GE(demo.crates.size(), 2u);
  EXPECT_EQ(demo.crates[0].serial, "NKM-0001");
  EXPECT_EQ(demo.crates[1].serial, "NKM-0002");
  bool full_length_serial = false;
  int nkm7 = 0;
  int other = 0;
  for (const CrateSetup& crate : demo.crates) {
    // Gathered with |= over the crates, so a single serial that fills all 16 characters is enough.
    full_length_serial |= crate.serial.size() == 16;
    for (const SlotSetup& slot : crate.slots) {
      nkm7 += slot.code == kCodeNkm7;
      // Empty slots count as neither kind; otherwise the unused slots alone could satisfy the
      // check for other modules.
      other += slot.code != kCodeNkm7 && slot.code != kCodeEmpty;
    }
  }
  EXPECT_TRUE(full_length_serial);
  EXPECT_GE(nkm7, 3);
  EXPECT_GE(other, 3);
}

}  // namespace
}  // namespace nkm::server
