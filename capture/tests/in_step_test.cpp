// Modules of one crate recorded in step: every module's word 0 is the start
// mark's word, every second mark falls on one word in each, and a module out
// of step (its marks late, its words slipped, cut off the mark line) is named
// with its slot, the word and how far off.
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace nkm::capture_test {
namespace {

// The NKM7 slots of the demo crate NKM-0001, all on its one mark line.
constexpr int32_t kSlots[] = {3, 4, 8};

// The words and marks KeepWords gathers: the outer index is the order in which the modules were
// added, so 0, 1 and 2 stand for slots 3, 4 and 8. `next` is the FirstWord the next block must
// have, and equals the words kept so far for each module.
struct Recorded {
  std::vector<std::vector<uint32_t>> data{3};
  std::vector<std::vector<uint32_t>> marks{3};
  uint64_t next = 0;
  bool in_order = true;
};

// The word sink InStep sets, with the Recorded as `user`. One call brings the same stretch of
// words for all the modules, one module's row after another's; the rows are appended, so that an
// index into a kept vector is a word number of the recording.
int32_t KeepWords(void* user, const NKMC_Words* words) {
  auto& kept = *static_cast<Recorded*>(user);
  // Compared before `next` moves on: a gap, a repeat or a block without exactly three modules
  // makes this false, and it stays false for the rest of the recording.
  kept.in_order = kept.in_order && words->FirstWord == kept.next && words->Modules == 3;
  kept.next += words->Count;
  // The bound of 3 keeps the index inside the kept vectors even if a block names more modules;
  // in_order has then already turned false.
  for (int32_t m = 0; m < words->Modules && m < 3; ++m) {
    // Rows are Stride words apart while only Count of them are taken, so stepping by Count would
    // read the wrong module's words whenever the two differ.
    const uint32_t* data = words->Data + m * words->Stride;
    const uint32_t* marks = words->Marks + m * words->Stride;
    kept.data[m].insert(kept.data[m].end(), data, data + words->Count);
    kept.marks[m].insert(kept.marks[m].end(), marks, marks + words->Count);
  }
  return 0;
}

// The word numbers that carry a second mark, in rising order. Two modules in step give equal
// vectors, which compares the number of marks and their places at once.
std::vector<uint64_t> SecondMarks(const std::vector<uint32_t>& marks) {
  std::vector<uint64_t> at;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if ((marks[i] & NKM7_MARK_SECOND_FLAG) != 0) at.push_back(i);
  }
  return at;
}

// Adds slots 4 and 8 to the one module the base fixture holds. RecordOf, kSlots and the session's
// module index all count in the same order, and the tests rely on that to match a summary with its
// slot.
class InStepTest : public ServerSessionTest {
 protected:
  void SetUp() override {
    ServerSessionTest::SetUp();
    for (int i = 1; i < 3; ++i) {
      ASSERT_EQ(NKM7_Init(&others_[i - 1]), NKM7_OK);
      ASSERT_EQ(NKM7_Open(&others_[i - 1], 0x7F000001u, server_->port(), kCrate, kSlots[i]),
                NKM7_OK);
      // Counted only after the open succeeded: if an ASSERT leaves SetUp early, TearDown closes
      // just the records that were opened.
      opened_ = i;
    }
  }
  void TearDown() override {
    // Closed before the base fixture's teardown, the reverse of SetUp, which needs the base's
    // server to open them.
    for (int i = 0; i < opened_; ++i) NKM7_Close(&others_[i]);
    ServerSessionTest::TearDown();
  }
  TModuleRecord* RecordOf(int index) { return index == 0 ? &module_ : &others_[index - 1]; }

  // All three at `rate`, `seconds` long, the words kept.
  void InStep(NKMC_Session* session, double rate, double seconds, Recorded* kept) {
    for (int i = 0; i < 3; ++i) {
      // The order of adding fixes the index used later in kept.data and NKMC_GetModuleSummary.
      // With no NKMC_SetMarkSource call the first one added, slot 3, drives the marks.
      ASSERT_EQ(NKMC_AddModule(session, RecordOf(i), kCrate, kSlots[i]), NKMC_OK);
    }
    ASSERT_EQ(NKMC_SetRate(session, rate), NKMC_OK);
    ASSERT_EQ(NKMC_SetSeconds(session, seconds), NKMC_OK);
    if (kept != nullptr) {
      ASSERT_EQ(NKMC_SetWordSink(session, KeepWords, kept), NKMC_OK);
    }
  }

  NKMC_ModuleSummary ModuleSummary(NKMC_Session* session, int index) {
    NKMC_ModuleSummary summary{};
    summary.Size = sizeof summary;
    EXPECT_EQ(NKMC_GetModuleSummary(session, index, &summary), NKMC_OK);
    return summary;
  }

  TModuleRecord others_[2]{};
  int opened_ = 0;
};

TEST_F(InStepTest, EveryModuleStartsAtTheStartMarkAndHasEachSecondMarkOnTheSameWord) {
  Recorded kept;
  Session session;
  // 2.6 s at 1000000 words/s is 2600000 words, long enough for the two second marks asked for
  // below.
  InStep(session, 1000000, 2.6, &kept);
  ASSERT_EQ(NKMC_SetMarkSource(session, 4), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  const NKMC_Summary summary = session.Summary();
  EXPECT_EQ(summary.End, NKMC_END_COMPLETE) << session.Text();
  EXPECT_EQ(summary.Modules, 3);
  EXPECT_EQ(summary.OutOfStep, 0u);
  EXPECT_EQ(summary.Words, 2600000u);
  // Checked before the kept vectors are used: only with the blocks in order is an index in them a
  // word number of the stream.
  ASSERT_TRUE(kept.in_order);
  // The mark source's choice reached every module: slot 4 drove the marks.
  EXPECT_EQ(RecordOf(1)->SecondMarkMode, NKM7_MARK_INTERNAL_OUTPUT);
  EXPECT_EQ(RecordOf(0)->StartMarkMode, NKM7_MARK_EXTERNAL);
  // Index 1 is slot 4, the source chosen above; its own marks are what the three modules are
  // compared with, itself included.
  const std::vector<uint64_t> source_marks = SecondMarks(kept.marks[1]);
  ASSERT_GE(source_marks.size(), 2u) << "a second mark a second";
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE("slot " + std::to_string(kSlots[m]));
    // An ASSERT, as the next line reads word 0: KeepWords grows data and marks together, so a full
    // data row means the marks row is not empty.
    ASSERT_EQ(kept.data[m].size(), 2600000u);
    EXPECT_NE(kept.marks[m][0] & NKM7_MARK_START_FLAG, 0u) << "word 0 is the start-marked word";
    EXPECT_EQ(SecondMarks(kept.marks[m]), source_marks);
    const NKMC_ModuleSummary module = ModuleSummary(session, m);
    EXPECT_EQ(module.Slot, kSlots[m]);
    EXPECT_EQ(module.MarkSource, m == 1 ? 1 : 0);
    EXPECT_EQ(module.Words, 2600000u);
    EXPECT_EQ(module.SecondMarks, source_marks.size());
    EXPECT_EQ(module.OutOfStep, 0u);
    EXPECT_EQ(module.CheckFailures + module.ShortPackets, 0u);
  }
  // The counter module's words follow on from its start-marked word.
  for (std::size_t i = 1; i < kept.data[0].size(); ++i) {
    // Unsigned 32-bit arithmetic, so a counter going from 0xFFFFFFFF to 0 still passes. The first
    // word's value is not assumed. ASSERT ends the test at the first break instead of reporting up
    // to millions of words.
    ASSERT_EQ(kept.data[0][i], kept.data[0][i - 1] + 1) << "at word " << i;
  }
  EXPECT_EQ(session.Json()["modules"].size(), 3u);
}

// One fault the demo server is told to make and what the session must say of it. A positive offset
// means the module's marks come late, a negative one early: marks skewed by 5 words give 5, one
// dropped word gives -1. The dropped word also breaks the counter once, hence its one check
// failure; skewed marks leave the words whole.
struct StepFault {
  const char* name;
  const char* request;  // before the start
  bool go_on;
  int module;               // the one out of step
  int64_t offset;           // INT64_MAX for no mark near
  uint64_t check_failures;  // of that module
};

// Named, not dumped as bytes, in the test's name and its failures.
void PrintTo(const StepFault& fault, std::ostream* out) {
  *out << fault.name;
}

class InStepFaultTest : public InStepTest, public ::testing::WithParamInterface<StepFault> {};

TEST_P(InStepFaultTest, TheModuleOutOfStepIsNamedWithTheWordAndHowFarOff) {
  const StepFault& fault = GetParam();
  // Sent before the session starts, so the fault is in place for the first second mark. The word
  // dropped after 300000 likewise comes well before that mark, about word 1000000, which is
  // therefore already one early.
  Control(fault.request);
  Session session;
  InStep(session, 1000000, 3.6, nullptr);
  if (fault.go_on) {
    ASSERT_EQ(NKMC_SetOnError(session, NKMC_ON_ERROR_CONTINUE), NKMC_OK);
  }
  // A recording stopped at a fault still returns NKMC_OK; only the summary's End tells it from a
  // complete one.
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  const NKMC_Summary summary = session.Summary();
  EXPECT_EQ(summary.End, fault.go_on ? NKMC_END_COMPLETE : NKMC_END_STOPPED_AT_FAULT)
      << session.Text();
  EXPECT_GE(summary.OutOfStep, 1u);
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE("slot " + std::to_string(kSlots[m]));
    const NKMC_ModuleSummary module = ModuleSummary(session, m);
    // The modules in step must not be blamed for the one that is not: their count stays 0 even
    // when the recording goes on past the fault.
    if (m != fault.module) {
      EXPECT_EQ(module.OutOfStep, 0u);
      continue;
    }
    EXPECT_EQ(module.CheckFailures, fault.check_failures);
    ASSERT_GE(module.OutOfStep, 1u);
    EXPECT_EQ(module.FirstOutOfStepOffset, fault.offset);
    // Within a second of the stream: the first mark is about a second in.
    EXPECT_LT(module.FirstOutOfStepWord, 1600000u);
    if (fault.go_on) {
      // With one module at fault, the session's total is that module's own count.
      EXPECT_EQ(module.OutOfStep, summary.OutOfStep) << "every mark after it";
    }
    const std::string text = session.Text();
    EXPECT_NE(text.find("slot " + std::to_string(kSlots[m])), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InStepFaultTest,
    ::testing::Values(
        StepFault{"MarksLate", R"({"command":"skew","words":5,"crate":"NKM-0001","slot":4})", false,
                  1, 5, 0},
        StepFault{"MarksLateGoingOn", R"({"command":"skew","words":5,"crate":"NKM-0001","slot":4})",
                  true, 1, 5, 0},
        // The counter goes on past the dropped word: every later word, and
        // mark, one early.
        StepFault{"WordDroppedGoingOn",
                  R"({"command":"drop_word","after":300000,"crate":"NKM-0001","slot":8})", true, 2,
                  -1, 1}),
    [](const auto& test) { return std::string(test.param.name); });

// The start itself fails here, unlike the faults above: a module that never sees the start mark
// has no word 0 to line up with the others, so NKMC_Run returns an error instead of a summary to
// read.
TEST_F(InStepTest, AModuleOffTheMarkLineNeverStartsAndIsNamed) {
  Control(R"({"command":"unplug_marks","crate":"NKM-0001","slot":8})");
  // Records of the test's own, freed before the session is: a session that
  // ended at its start touches them no more.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(NKM7_Close(RecordOf(i)), NKM7_OK);
  // The others are closed already; with this at 0 TearDown does not close them a second time.
  opened_ = 0;
  open_ = false;
  auto records = std::make_unique<TModuleRecord[]>(3);
  Session session;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(NKM7_Init(&records[i]), NKM7_OK);
    ASSERT_EQ(NKM7_Open(&records[i], 0x7F000001u, server_->port(), kCrate, kSlots[i]), NKM7_OK);
    ASSERT_EQ(NKMC_AddModule(session, &records[i], kCrate, kSlots[i]), NKMC_OK);
  }
  ASSERT_EQ(NKMC_SetRate(session, 100000), NKMC_OK);
  ASSERT_EQ(NKMC_SetSeconds(session, 1), NKMC_OK);
  EXPECT_EQ(NKMC_Run(session), NKMC_ERR_NOT_IN_STEP);
  const std::string error = session.Error();
  // No mark source was set, so the error names slot 3, the first module added, as the one that
  // should have been seen.
  EXPECT_NE(error.find("slot 8 saw no start mark from slot 3"), std::string::npos) << error;
  EXPECT_STREQ(NKMC_ResultName(NKMC_ERR_NOT_IN_STEP), "NKMC_ERR_NOT_IN_STEP");
  // The session leaves the records open when its start fails: closing them is still the caller's
  // part, and succeeds.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NKM7_Close(&records[i]), NKM7_OK);
  records.reset();
}

TEST_F(InStepTest, AModuleCutOffTheMarkLineWhileRecordingHasNoMarkNearTheSources) {
  Session session;
  InStep(session, 1000000, 3.6, nullptr);
  ASSERT_EQ(NKMC_SetOnError(session, NKMC_ON_ERROR_CONTINUE), NKMC_OK);
  // Started and then waited for, not NKMC_Run, because the test needs control back to unplug the
  // line in mid-recording.
  ASSERT_EQ(NKMC_Start(session), NKMC_OK) << session.Error();
  // Past the first second mark, a second into the stream.
  NKMC_Progress progress{};
  // Leaves at 1300000 words, after the first mark near 1000000 and before the second near 2000000,
  // so that later marks of the 3600000 words are left to go missing. It also ends if the session
  // stops by itself, so a failed recording cannot hang the test.
  while (NKMC_GetProgress(session, &progress) == NKMC_OK && progress.Words < 1300000 &&
         NKMC_Wait(session, 20) == NKMC_RUNNING) {
  }
  Control(R"({"command":"unplug_marks","crate":"NKM-0001","slot":4})");
  // A wait of -1 lasts until the session ends.
  ASSERT_EQ(NKMC_Wait(session, -1), NKMC_OK) << session.Error();
  const NKMC_ModuleSummary cut_off = ModuleSummary(session, 1);
  EXPECT_GE(cut_off.OutOfStep, 1u) << session.Text();
  // With no mark to measure a distance from, the offset is INT64_MAX, not a large real one.
  EXPECT_EQ(cut_off.FirstOutOfStepOffset, INT64_MAX) << "no mark of its own near the source's";
  EXPECT_GE(cut_off.FirstOutOfStepWord, 1300000u);
  EXPECT_EQ(ModuleSummary(session, 2).OutOfStep, 0u);
}

// Each block has a session of its own, so a setting refused in one cannot affect the next. Some
// settings are refused by their own call, others only at the start, when they can be weighed
// against all the modules added.
TEST_F(InStepTest, SettingsThatCannotWorkAreRefused) {
  {
    Session session;
    ASSERT_EQ(NKMC_AddModule(session, RecordOf(0), kCrate, 3), NKMC_OK);
    EXPECT_EQ(NKMC_AddModule(session, RecordOf(1), kCrate, 3), NKMC_ERR_BAD_ARGUMENT)
        << "one slot twice";
    EXPECT_EQ(NKMC_AddModule(session, RecordOf(0), kCrate, 4), NKMC_ERR_BAD_ARGUMENT)
        << "one record twice";
    EXPECT_EQ(NKMC_AddModule(session, RecordOf(1), kCrate, 0), NKMC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(NKMC_AddModule(session, nullptr, kCrate, 4), NKMC_ERR_BAD_ARGUMENT);
    ASSERT_EQ(NKMC_AddModule(session, RecordOf(1), kCrate, 4), NKMC_OK);
    // Two, although six calls were made: the four refused ones added nothing.
    EXPECT_EQ(NKMC_ModuleCount(session), 2);
    // Accepted though no module in slot 8 was added; whether the source is among the modules is
    // checked by NKMC_Run.
    ASSERT_EQ(NKMC_SetMarkSource(session, 8), NKMC_OK);
    ASSERT_EQ(NKMC_SetWords(session, 1000), NKMC_OK);
    EXPECT_EQ(NKMC_Run(session), NKMC_ERR_USAGE);
    EXPECT_NE(session.Error().find("slot 8, is none of the modules"), std::string::npos)
        << session.Error();
  }
  {
    Session session;
    ASSERT_EQ(NKMC_AddModule(session, RecordOf(0), kCrate, 3), NKMC_OK);
    ASSERT_EQ(NKMC_AddModule(session, RecordOf(1), kCrate, 4), NKMC_OK);
    ASSERT_EQ(NKMC_SetRate(session, 1000), NKMC_OK);
    // NKMC_Begin is for words the caller feeds, so a session that has modules must refuse it.
    EXPECT_EQ(NKMC_Begin(session), NKMC_ERR_STATE) << "words fed are of no module";
  }
  {
    // Bounds one module has hold for all of them together.
    Session session;
    ASSERT_EQ(NKMC_AddModule(session, RecordOf(0), kCrate, 3), NKMC_OK);
    ASSERT_EQ(NKMC_AddModule(session, RecordOf(1), kCrate, 4), NKMC_OK);
    // One window is 8388608 + 8388608 = 16777216 words, and two modules double that. The call
    // takes it, and the sum over the modules is refused at the run.
    ASSERT_EQ(NKMC_SetTrigger(session, "s4.in3=r", 8388608, 8388608, 1, 0), NKMC_OK);
    EXPECT_EQ(NKMC_Run(session), NKMC_ERR_USAGE);
    EXPECT_NE(session.Error().find("the windows of all the modules together"), std::string::npos)
        << session.Error();
  }
  {
    Session session;
    ASSERT_EQ(NKMC_AddModule(session, RecordOf(0), kCrate, 3), NKMC_OK);
    ASSERT_EQ(NKMC_AddModule(session, RecordOf(1), kCrate, 4), NKMC_OK);
    // The packet size passes here by itself and fails at the run, where it counts once for each of
    // the two modules.
    ASSERT_EQ(NKMC_SetPacket(session, 16777216, 0), NKMC_OK);
    ASSERT_EQ(NKMC_SetWords(session, 10), NKMC_OK);
    EXPECT_EQ(NKMC_Run(session), NKMC_ERR_USAGE);
    EXPECT_NE(session.Error().find("packets of all the modules together"), std::string::npos)
        << session.Error();
  }
  {
    // A module set alone again is one module.
    Session session;
    ASSERT_EQ(NKMC_AddModule(session, RecordOf(0), kCrate, 3), NKMC_OK);
    ASSERT_EQ(NKMC_AddModule(session, RecordOf(1), kCrate, 4), NKMC_OK);
    // NKMC_SetModule replaces the whole list, not just the entry of the same slot.
    ASSERT_EQ(NKMC_SetModule(session, RecordOf(0), kCrate, 3), NKMC_OK);
    EXPECT_EQ(NKMC_ModuleCount(session), 1);
  }
}

}  // namespace
}  // namespace nkm::capture_test
