// The C ABI's edges: the codes' names and messages, the version, the formats'
// table, the trigger's grammar, null sessions and calls out of order.
#include <signal.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "session_fixture.h"

namespace nkm::capture_test {
namespace {

// Walks the codes from -12 to 2 without a gap, so a code in that range that lacks a name comes
// back as NKMC_UNKNOWN and fails here. A code outside the range is not reached until the loop's
// bounds are widened.
TEST(CaptureAbi, EveryCodeHasANameAndAMessageAndUnknownOnesToo) {
  for (int32_t code = -12; code <= 2; ++code) {
    const std::string name = NKMC_ResultName(code);
    // A search backwards from position 0 can match at the start only, so this tests the prefix.
    EXPECT_EQ(name.rfind("NKMC_", 0), 0u) << code;
    EXPECT_NE(name, "NKMC_UNKNOWN") << code;
    EXPECT_GT(std::strlen(NKMC_ResultMessage(code)), 0u) << code;
  }
  EXPECT_STREQ(NKMC_ResultName(NKMC_ERR_USAGE), "NKMC_ERR_USAGE");
  EXPECT_STREQ(NKMC_ResultName(-999), "NKMC_UNKNOWN");
  EXPECT_STREQ(NKMC_ResultMessage(-999), "unknown result code");
  EXPECT_STREQ(NKMC_Version(), NKM_EXPECTED_CAPTURE_VERSION);
  EXPECT_EQ(NKMC_EndAfterWrites(SIGINT), 0) << "no session writes: a handler may end the process";
}

// Holds the number of formats, their names and their order together, so a format added or moved
// needs this list changed too. The indexes -1 and 5 are the neighbours of the valid 0 to 4 and
// must give null rather than a name.
TEST(CaptureAbi, TheFormatsAreTheTablesInItsOrder) {
  ASSERT_EQ(NKMC_FormatCount(), 5);
  const char* expected[] = {"raw", "csv", "vcd", "sr", "h5"};
  for (int32_t i = 0; i < 5; ++i) EXPECT_STREQ(NKMC_FormatName(i), expected[i]);
  EXPECT_EQ(NKMC_FormatName(-1), nullptr);
  EXPECT_EQ(NKMC_FormatName(5), nullptr);
}

TEST(CaptureAbi, CheckTriggerNamesTheBadPartAndCutsItsMessageSafely) {
  // A null buffer of size 0 is allowed: the caller wants the code and no message.
  EXPECT_EQ(NKMC_CheckTrigger("in3=r,in5=1", nullptr, 0), NKMC_OK);
  EXPECT_EQ(NKMC_CheckTrigger("start_mark", nullptr, 0), NKMC_OK);
  EXPECT_EQ(NKMC_CheckTrigger("s4.in3=r,s4.second_mark", nullptr, 0), NKMC_OK);
  char message[256];
  // The parts of one condition must name the same slot; the message has to name both slots that
  // clash.
  EXPECT_EQ(NKMC_CheckTrigger("s4.in3=r,s5.in1=1", message, sizeof message), NKMC_ERR_BAD_TRIGGER);
  EXPECT_NE(std::string(message).find("s4 and s5 both named"), std::string::npos) << message;
  EXPECT_EQ(NKMC_CheckTrigger("in32=r", message, sizeof message), NKMC_ERR_BAD_TRIGGER);
  EXPECT_NE(std::string(message).find("in32"), std::string::npos) << message;
  // Filled with x beforehand, so a terminator at index 3 can only come from the call, which has to
  // cut its message to three characters.
  char tiny[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(NKMC_CheckTrigger("in3=q", tiny, sizeof tiny), NKMC_ERR_BAD_TRIGGER);
  EXPECT_EQ(tiny[3], '\0') << "always terminated";
  EXPECT_EQ(NKMC_CheckTrigger(nullptr, message, sizeof message), NKMC_ERR_BAD_ARGUMENT);
  // The condition is good here, so the refusal is for the buffer alone: null, yet said to hold 8
  // bytes.
  EXPECT_EQ(NKMC_CheckTrigger("in3=r", nullptr, 8), NKMC_ERR_BAD_ARGUMENT);
}

// Every function that takes a session answers a null one with its code.
TEST(CaptureAbi, ANullSessionIsRefusedByEveryFunction) {
  // The size is filled in so that the null session is the one thing wrong with the NKMC_GetSummary
  // call.
  NKMC_Summary summary{};
  summary.Size = sizeof summary;
  NKMC_Progress progress{};
  uint32_t word = 0;
  // Several calls carry a second bad argument, such as the null module of NKMC_SetModule, which is
  // NKMC_ERR_BAD_ARGUMENT on a live session. Expecting NKMC_ERR_BAD_SESSION from them holds the
  // order of the checks: the session comes first.
  const int32_t results[] = {
      NKMC_SetModule(nullptr, nullptr, nullptr, 0),
      NKMC_SetRate(nullptr, 1000),
      NKMC_SetOutput(nullptr, "x.raw", nullptr),
      NKMC_SetWords(nullptr, 1),
      NKMC_SetSeconds(nullptr, 1),
      NKMC_SetContinuous(nullptr, 1),
      NKMC_SetPacket(nullptr, 0, 0),
      NKMC_SetOnError(nullptr, 0),
      NKMC_SetSplit(nullptr, 1, 0, 0),
      NKMC_SetTrigger(nullptr, "in0=r", 0, 0, 1, 0),
      NKMC_SetGtkw(nullptr, 1),
      NKMC_SetProgress(nullptr, nullptr, nullptr, 0),
      NKMC_SetNotice(nullptr, nullptr, nullptr),
      NKMC_SetEventSink(nullptr, nullptr, nullptr),
      NKMC_Run(nullptr),
      NKMC_Start(nullptr),
      NKMC_Wait(nullptr, 0),
      NKMC_Stop(nullptr, 0),
      NKMC_Begin(nullptr),
      NKMC_Feed(nullptr, &word, &word, 1),
      NKMC_FeedFault(nullptr, 0, 0),
      NKMC_End(nullptr),
      NKMC_GetSummary(nullptr, &summary),
      NKMC_GetPlaces(nullptr, 0, nullptr, nullptr, 0),
      NKMC_GetProgress(nullptr, &progress),
      NKMC_SummaryJson(nullptr, nullptr, 0),
      NKMC_SummaryText(nullptr, nullptr, 0),
      NKMC_ErrorText(nullptr, nullptr, 0),
      NKMC_ModuleResult(nullptr),
  };
  for (std::size_t i = 0; i < std::size(results); ++i) {
    EXPECT_EQ(results[i], NKMC_ERR_BAD_SESSION) << "call " << i;
  }
  // NKMC_New takes the place for a session, not a session, so null there is a bad argument.
  // NKMC_Free of null must simply return.
  EXPECT_EQ(NKMC_New(nullptr), NKMC_ERR_BAD_ARGUMENT);
  NKMC_Free(nullptr);
}

// Each refused value is NKMC_ERR_BAD_ARGUMENT with a reason a C caller can
// show, naming the bound it missed.
TEST(CaptureAbi, ValuesOutOfRangeAreBadArgumentsWithTheirReason) {
  // One session serves all the cases, so a refused value must leave it open to further settings,
  // and its error text must be that of the latest refusal.
  Session session;
  // NaN compares false with everything, so a test written as `value < 0` would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The upper bounds are tried one past their end: (1 << 24) + 1 is 16777217 words against
  // 16777216, and (1 << 23) + 1 is 8388609 against 8388608. `reason` is a part of the error text,
  // not the whole.
  const struct {
    std::function<int32_t(NKMC_Session*)> call;
    const char* reason;
  } cases[] = {
      {[](NKMC_Session* s) { return NKMC_SetModule(s, nullptr, "NKM-0001", 3); }, "no module"},
      {[](NKMC_Session* s) { return NKMC_SetRate(s, -1); }, "0 or more"},
      {[&](NKMC_Session* s) { return NKMC_SetRate(s, nan); }, "0 or more"},
      {[](NKMC_Session* s) { return NKMC_SetWords(s, 0); }, "0 words records nothing"},
      {[](NKMC_Session* s) { return NKMC_SetSeconds(s, -0.5); }, "0 to 315360000"},
      {[](NKMC_Session* s) { return NKMC_SetSeconds(s, std::numeric_limits<double>::infinity()); },
       "0 to 315360000"},
      {[](NKMC_Session* s) { return NKMC_SetPacket(s, -1, 0); }, "0 to 16777216 words"},
      {[](NKMC_Session* s) { return NKMC_SetPacket(s, (1 << 24) + 1, 0); }, "16777216"},
      {[](NKMC_Session* s) { return NKMC_SetPacket(s, 100, -1); }, "0 to 600000 ms"},
      {[](NKMC_Session* s) { return NKMC_SetOnError(s, 2); }, "NKMC_ON_ERROR_CONTINUE"},
      {[&](NKMC_Session* s) { return NKMC_SetSplit(s, 0, nan, 0); }, "0 to 315360000"},
      {[](NKMC_Session* s) { return NKMC_SetSplit(s, 10, 0, (uint64_t{1} << 32) + 1); },
       "4294967296"},
      {[](NKMC_Session* s) {
         return NKMC_SetTrigger(s, "in0=r", (uint64_t{1} << 23) + 1, 0, 1, 0);
       },
       "8388608"},
      {[](NKMC_Session* s) { return NKMC_SetTrigger(s, "in0=r", 0, 0, 1, -1); }, "time-out"},
      {[](NKMC_Session* s) { return NKMC_SetProgress(s, nullptr, nullptr, -1); }, "0 ms or more"},
      {[](NKMC_Session* s) { return NKMC_SetCompression(s, "zip"); },
       "unknown compression \"zip\": none, lzf or deflate"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].call(session), NKMC_ERR_BAD_ARGUMENT) << "call " << i;
    EXPECT_NE(session.Error().find(cases[i].reason), std::string::npos)
        << "call " << i << ": " << session.Error();
  }
  // An unknown format and a malformed condition have codes of their own, apart from
  // NKMC_ERR_BAD_ARGUMENT, and their texts quote what was given.
  EXPECT_EQ(NKMC_SetOutput(session, "x", "zip"), NKMC_ERR_BAD_FORMAT);
  EXPECT_EQ(session.Error(), "unknown format \"zip\": raw, csv, vcd, sr or h5");
  EXPECT_EQ(NKMC_SetTrigger(session, "in0=x", 0, 0, 1, 0), NKMC_ERR_BAD_TRIGGER);
  EXPECT_NE(session.Error().find("in0=x"), std::string::npos) << session.Error();
}

// The order of use: settings before the start only, a session records once,
// a summary only once it started, a feed only to a session without module.
TEST(CaptureAbi, CallsOutOfOrderAreStateErrors) {
  Session session;
  NKMC_Summary summary{};
  summary.Size = sizeof summary;
  // The struct and its size are good, so the refusal is for the session not having started.
  EXPECT_EQ(NKMC_GetSummary(session, &summary), NKMC_ERR_STATE);
  EXPECT_EQ(NKMC_SummaryJson(session, nullptr, 0), NKMC_ERR_STATE);
  EXPECT_EQ(NKMC_Run(session), NKMC_ERR_STATE) << "no module";
  EXPECT_EQ(NKMC_Start(session), NKMC_ERR_STATE) << "no module";
  EXPECT_EQ(NKMC_Wait(session, 0), NKMC_ERR_STATE);
  uint32_t word = 0;
  EXPECT_EQ(NKMC_Feed(session, &word, &word, 1), NKMC_ERR_STATE) << "not begun";
  EXPECT_EQ(NKMC_End(session), NKMC_ERR_STATE);
  // Without a rate the NKMC_Begin below would be refused, as words fed need one.
  ASSERT_EQ(NKMC_SetRate(session, 1000), NKMC_OK);
  // From here the session runs: settings and a second start are refused, while feeds and the
  // summary are open until NKMC_End.
  ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
  EXPECT_EQ(NKMC_SetWords(session, 10), NKMC_ERR_STATE) << "a setting after the start";
  EXPECT_EQ(NKMC_SetOutput(session, "x.raw", nullptr), NKMC_ERR_STATE);
  EXPECT_EQ(NKMC_Begin(session), NKMC_ERR_STATE) << "a session records once";
  // The session is running, so this is no state error: null arrays with a count of 1 are the
  // fault.
  EXPECT_EQ(NKMC_Feed(session, nullptr, nullptr, 1), NKMC_ERR_BAD_ARGUMENT);
  EXPECT_EQ(NKMC_GetSummary(session, &summary), NKMC_OK) << "what came so far";
  EXPECT_EQ(NKMC_End(session), NKMC_OK);
  EXPECT_EQ(NKMC_End(session), NKMC_ERR_STATE);
  EXPECT_EQ(NKMC_Feed(session, &word, &word, 1), NKMC_ERR_STATE);

  // Declared before the session that is given its address, so it is destroyed after it.
  TModuleRecord module{};
  Session with_module;
  ASSERT_EQ(NKMC_SetModule(with_module, &module, "NKM-0001", 3), NKMC_OK);
  EXPECT_EQ(NKMC_Begin(with_module), NKMC_ERR_STATE) << "a feed to a session with a module";
}

// The caller states in Size how much of the struct it has, and the call must fill no more than
// that. This lets a caller built with a shorter struct work with a library whose struct has grown
// at its end.
TEST(CaptureAbi, TheSummaryFillsOnlyTheSizeTheCallerHas) {
  Session session;
  ASSERT_EQ(NKMC_SetRate(session, 1000), NKMC_OK);
  ASSERT_EQ(NKMC_SetWords(session, 5), NKMC_OK);
  ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
  const FedWords words = CounterWords(0, 5);
  // The fifth word reaches the length set, hence NKMC_DONE and not NKMC_OK.
  ASSERT_EQ(NKMC_Feed(session, words.data.data(), words.marks.data(), 5), NKMC_DONE);
  ASSERT_EQ(NKMC_End(session), NKMC_OK);
  // The guard lies behind the summary and shows a write past the whole struct, while WordsAsked
  // shows one past the stated Size.
  struct Guarded {
    NKMC_Summary summary;
    uint64_t guard;
  } guarded{};
  // A pattern other than zero is needed: a field wrongly cleared would look untouched in zeroed
  // memory. Eight bytes of 0xAB read as 0xABABABABABABABAB.
  std::memset(&guarded, 0xAB, sizeof guarded);
  // Size now ends just before Rate, so End, which lies before it, is filled and WordsAsked, which
  // lies after it, is not.
  guarded.summary.Size = offsetof(NKMC_Summary, Rate);
  ASSERT_EQ(NKMC_GetSummary(session, &guarded.summary), NKMC_OK);
  EXPECT_EQ(guarded.summary.Size, offsetof(NKMC_Summary, Rate));
  EXPECT_EQ(guarded.summary.End, NKMC_END_COMPLETE);
  EXPECT_EQ(guarded.summary.WordsAsked, 0xABABABABABABABABu) << "past Size: left alone";
  EXPECT_EQ(guarded.guard, 0xABABABABABABABABu);
  // Four bytes are too few for any answer, so the call is refused instead of filling a part.
  guarded.summary.Size = 4;
  EXPECT_EQ(NKMC_GetSummary(session, &guarded.summary), NKMC_ERR_BAD_ARGUMENT);
  EXPECT_EQ(NKMC_GetSummary(session, nullptr), NKMC_ERR_BAD_ARGUMENT);
}

TEST(CaptureAbi, TextsAreCutAsSnprintfCutsThem) {
  Session session;
  ASSERT_EQ(NKMC_SetRate(session, 1000), NKMC_OK);
  ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
  ASSERT_EQ(NKMC_End(session), NKMC_OK);
  // With no buffer the call only measures: it returns the text's length without the terminator, so
  // a caller allocates one byte more and calls again.
  const int32_t length = NKMC_SummaryText(session, nullptr, 0);
  ASSERT_GT(length, 10);
  char cut[8];
  // The return is still the full length, not the 7 characters that fit, which is how a caller sees
  // that the text was cut.
  EXPECT_EQ(NKMC_SummaryText(session, cut, sizeof cut), length);
  EXPECT_EQ(std::strlen(cut), 7u);
  EXPECT_EQ(std::string(cut), session.Text().substr(0, 7));
  // A null buffer with a size is refused, unlike the null and 0 used above to measure.
  EXPECT_EQ(NKMC_SummaryJson(session, nullptr, 5), NKMC_ERR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace nkm::capture_test
