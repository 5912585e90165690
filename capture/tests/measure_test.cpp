// Line measurements through the C ABI: of words fed with a break where words
// were lost, of the demo counter recorded with no file, and the calls'
// order and arguments refused as the header says.
#include "session_fixture.h"

namespace nkm::capture_test {
namespace {

using nlohmann::json;

// Sets Size first, as the call refuses a struct too small for its fields. EXPECT is used because
// an ASSERT cannot return a value; after a failure the caller goes on with what is in `m`.
NKMC_LineMeasurement Measured(NKMC_Session* session, int32_t line) {
  NKMC_LineMeasurement m{};
  m.Size = sizeof m;
  EXPECT_EQ(NKMC_GetMeasurement(session, line, &m), NKMC_OK) << line;
  return m;
}

// Asks for the length with no buffer, then fills one with a byte more for the closing zero, which
// the resize drops. The max keeps a negative result code from turning into a huge size; the empty
// text then fails to parse.
json MeasurementJson(NKMC_Session* session) {
  const int32_t length = NKMC_MeasurementJson(session, nullptr, 0);
  EXPECT_GT(length, 0);
  std::string text(static_cast<std::size_t>(std::max(length, 0)) + 1, '\0');
  NKMC_MeasurementJson(session, text.data(), text.size());
  text.resize(static_cast<std::size_t>(std::max(length, 0)));
  return json::parse(text);
}

// Line k of the counter: period 2^(k+1), high and low 2^k, for each line
// whose period fits in `words` twice.
void ExpectCounterLines(NKMC_Session* session, uint64_t words, double rate) {
  for (int32_t k = 0; (uint64_t{4} << k) <= words; ++k) {
    SCOPED_TRACE(k);
    const NKMC_LineMeasurement m = Measured(session, k);
    const uint64_t half = uint64_t{1} << k;
    EXPECT_EQ(m.PeriodMin, 2 * half);
    EXPECT_EQ(m.PeriodMax, 2 * half);
    EXPECT_DOUBLE_EQ(m.PeriodMean, 2.0 * static_cast<double>(half));
    EXPECT_DOUBLE_EQ(m.Frequency, rate / (2.0 * static_cast<double>(half)));
    EXPECT_EQ(m.HighMin, half);
    EXPECT_EQ(m.HighMax, half);
    EXPECT_EQ(m.LowMin, half);
    EXPECT_EQ(m.LowMax, half);
    EXPECT_DOUBLE_EQ(m.Duty, 0.5);
  }
}

TEST(Measure, WordsFedAreMeasuredWithNoPulseAcrossTheWordsLost) {
  Session session;
  ASSERT_EQ(NKMC_SetRate(session, 1e6), NKMC_OK);
  ASSERT_EQ(NKMC_SetOnError(session, NKMC_ON_ERROR_CONTINUE), NKMC_OK);
  ASSERT_EQ(NKMC_SetMeasure(session, 0xFFFFFFFFu, 3, 1), NKMC_OK);
  ASSERT_EQ(NKMC_Begin(session), NKMC_OK) << session.Error();
  // 5 words lost after word 29999: line 2 would have a high of 7 words
  // across them, and lines 0 and 1 pulses of the wrong width.
  const FedWords before = CounterWords(0, 30000);
  // The first value and the count: 30005 to 65535, so 30000 + 35531 = 65531 words are fed in all.
  const FedWords after = CounterWords(30005, 35531);
  ASSERT_EQ(NKMC_Feed(session, before.data.data(), before.marks.data(), before.data.size()),
            NKMC_OK);
  // Must come between the two feeds: it tells the session that 5 words are missing here, so that
  // no pulse is joined across the break.
  ASSERT_EQ(NKMC_FeedFault(session, 5, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Feed(session, after.data.data(), after.marks.data(), after.data.size()), NKMC_OK);
  ASSERT_EQ(NKMC_End(session), NKMC_OK) << session.Error();
  // 30000, not 65531: a line needs its two periods within one unbroken stretch, and this is the
  // shorter of the two.
  ExpectCounterLines(session, 30000, 1e6);
  const NKMC_LineMeasurement line0 = Measured(session, 0);
  EXPECT_EQ(line0.Glitches, line0.HighPulses + line0.LowPulses) << "every 1-word pulse is < 3";
  EXPECT_EQ(line0.HighHistogram[0], line0.HighPulses);
  const NKMC_LineMeasurement line31 = Measured(session, 31);
  // Values below 65536 never set bit 31, so the line has no edge. The words since the last edge
  // are then all those fed, without the 5 lost, and a duty that cannot be told is negative here
  // and null in the JSON.
  EXPECT_EQ(line31.Rising + line31.Falling, 0u);
  EXPECT_EQ(line31.WordsSinceEdge, 65531u);
  EXPECT_LT(line31.Duty, 0);

  const json all = MeasurementJson(session);
  EXPECT_EQ(all["words"], 65531);
  EXPECT_EQ(all["glitch_words"], 3);
  ASSERT_EQ(all["lines"].size(), 32u);
  const json& line4 = all["lines"][4];
  EXPECT_EQ(line4["period_min_words"], 32);
  EXPECT_DOUBLE_EQ(line4["period_mean_s"].get<double>(), 32e-6);
  EXPECT_EQ(line4["high_histogram"], json::array({0, 0, 0, 0, Measured(session, 4).HighPulses}));
  EXPECT_TRUE(all["lines"][31]["duty"].is_null());
}

TEST(Measure, CallsOutOfOrderAndLinesNotMeasuredAreRefused) {
  Session unmeasured;
  ASSERT_EQ(NKMC_SetRate(unmeasured, 1e6), NKMC_OK);
  // A mask of no lines is refused and leaves the session usable but measuring nothing, so the
  // getters below answer with a state error even after its end.
  EXPECT_EQ(NKMC_SetMeasure(unmeasured, 0, 0, 0), NKMC_ERR_BAD_ARGUMENT);
  EXPECT_NE(unmeasured.Error().find("line"), std::string::npos) << unmeasured.Error();
  ASSERT_EQ(NKMC_Begin(unmeasured), NKMC_OK) << unmeasured.Error();
  ASSERT_EQ(NKMC_End(unmeasured), NKMC_OK);
  NKMC_LineMeasurement m{};
  m.Size = sizeof m;
  EXPECT_EQ(NKMC_GetMeasurement(unmeasured, 0, &m), NKMC_ERR_STATE) << "measured nothing";
  EXPECT_EQ(NKMC_MeasurementJson(unmeasured, nullptr, 0), NKMC_ERR_STATE);

  Session session;
  ASSERT_EQ(NKMC_SetRate(session, 1e6), NKMC_OK);
  ASSERT_EQ(NKMC_SetMeasure(session, 0x5u, 0, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Begin(session), NKMC_OK) << session.Error();
  EXPECT_EQ(NKMC_GetMeasurement(session, 0, &m), NKMC_ERR_STATE) << "before the end";
  EXPECT_EQ(NKMC_SetMeasure(session, 1, 0, 0), NKMC_ERR_STATE) << "after the start";
  const FedWords words = CounterWords(0, 100);
  ASSERT_EQ(NKMC_Feed(session, words.data.data(), words.marks.data(), words.data.size()), NKMC_OK);
  ASSERT_EQ(NKMC_End(session), NKMC_OK);
  EXPECT_EQ(Measured(session, 2).PeriodMin, 8u);
  // One line that was not in the mask, and the numbers just outside 0 to 31.
  for (const int32_t line : {1, -1, 32}) {
    EXPECT_EQ(NKMC_GetMeasurement(session, line, &m), NKMC_ERR_BAD_ARGUMENT) << line;
  }
  EXPECT_EQ(NKMC_GetMeasurement(session, 0, nullptr), NKMC_ERR_BAD_ARGUMENT);
  m.Size = 4;
  EXPECT_EQ(NKMC_GetMeasurement(session, 0, &m), NKMC_ERR_BAD_ARGUMENT) << "too small for Line";
  EXPECT_EQ(NKMC_GetMeasurement(nullptr, 0, &m), NKMC_ERR_BAD_SESSION);
  EXPECT_EQ(MeasurementJson(session)["lines"].size(), 2u);
}

class MeasureModuleTest : public ServerSessionTest {};

TEST_F(MeasureModuleTest, TheDemoCounterHasPowersOfTwoWithNoFileWritten) {
  Session session;
  UseModule(session, 200000);
  ASSERT_EQ(NKMC_SetWords(session, 20000), NKMC_OK);
  ASSERT_EQ(NKMC_SetMeasure(session, 0xFFFFFFFFu, 0, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  ASSERT_EQ(session.Summary().Words, 20000u);
  // The rate the session reports, not the 200000 asked for, since the frequencies are checked
  // against the rate actually used.
  ExpectCounterLines(session, 20000, session.Summary().Rate);
}

}  // namespace
}  // namespace nkm::capture_test
