// NKMC_SetMeasure, and the measurements read once the session ended.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "abi_guard.h"
#include "line_measure.h"
#include "session_handle.h"

using nkm::capture_api::CheckNew;
using nkm::capture_api::CopyOut;
using nkm::capture_api::Guarded;
using nkm::capture_api::SetError;

namespace {

// The session's measurements and rate once it ended, else NKMC_ERR_STATE.
int32_t Ended(NKMC_Session* session, const nkm::measure::LineMeasure*& measure, double& rate) {
  if (session == nullptr) return NKMC_ERR_BAD_SESSION;
  {
    // The lock covers just the state check. No function here moves a session out of kEnded, so its
    // measurements and summary are read below without it.
    const std::lock_guard lock(session->mutex);
    if (session->state != HandleState::kEnded || !session->session) return NKMC_ERR_STATE;
  }
  measure = session->session->Measurement();
  // A session that ended but has no measurement gets the same code as one still running.
  if (measure == nullptr) return NKMC_ERR_STATE;
  rate = session->session->SummaryCopy().rate;
  return NKMC_OK;
}

NKMC_LineMeasurement MeasurementOf(const nkm::measure::LineResult& r, int32_t line, double rate) {
  NKMC_LineMeasurement m{};
  m.Size = sizeof m;
  m.Line = line;
  m.Rising = r.rising;
  m.Falling = r.falling;
  m.Periods = r.periods;
  m.PeriodMin = r.period_min;
  m.PeriodMax = r.period_max;
  m.PeriodMean = r.period_mean;
  // Word counts become seconds by dividing by the rate: at 1 000 000 words a second, a mean period
  // of 500 words is 0.0005 s, or 2000 Hz. With no whole period or no known rate, the division is
  // skipped and these four fields stay 0.
  if (r.periods > 0 && rate > 0) {
    m.Frequency = rate / r.period_mean;
    m.PeriodMinSeconds = static_cast<double>(r.period_min) / rate;
    m.PeriodMeanSeconds = r.period_mean / rate;
    m.PeriodMaxSeconds = static_cast<double>(r.period_max) / rate;
  }
  m.Duty = r.duty;
  m.HighPulses = r.high_pulses;
  m.HighMin = r.high_min;
  m.HighMax = r.high_max;
  m.LowPulses = r.low_pulses;
  m.LowMin = r.low_min;
  m.LowMax = r.low_max;
  m.Glitches = r.glitches;
  m.WordsSinceEdge = r.words_since_edge;
  m.Level = r.level;
  // The copies below run to the end of the source and never look at the room in the record, so the
  // two bin counts must agree.
  static_assert(NKMC_HISTOGRAM_BINS == nkm::measure::kHistogramBins);
  std::copy(r.high_histogram.begin(), r.high_histogram.end(), m.HighHistogram);
  std::copy(r.low_histogram.begin(), r.low_histogram.end(), m.LowHistogram);
  return m;
}

}  // namespace

extern "C" {

int32_t NKMC_SetMeasure(NKMC_Session* Session, uint32_t LinesMask, uint64_t GlitchWords,
                        int32_t Histogram) {
  if (const int32_t checked = CheckNew(Session); checked != NKMC_OK) return checked;
  if (LinesMask == 0) {
    SetError(Session, NKMC_ERR_BAD_ARGUMENT, "a measurement needs at least one line");
    return NKMC_ERR_BAD_ARGUMENT;
  }
  const std::lock_guard lock(Session->mutex);
  // Claim builds the session from these settings when it starts, which is why a measurement can be
  // set only while the session is new.
  Session->settings.measure = nkm::session::MeasureSettings{LinesMask, GlitchWords, Histogram != 0};
  return NKMC_OK;
}

int32_t NKMC_GetMeasurement(NKMC_Session* Session, int32_t Line,
                            NKMC_LineMeasurement* Measurement) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  // The caller's record must reach at least to the end of Line. A smaller Size, such as one left
  // at 0, is refused before anything is written.
  constexpr std::size_t kLeast = offsetof(NKMC_LineMeasurement, Line) + sizeof(int32_t);
  if (Measurement == nullptr || Measurement->Size < kLeast) return NKMC_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    const nkm::measure::LineMeasure* measure = nullptr;
    double rate = 0;
    if (const int32_t got = Ended(Session, measure, rate); got != NKMC_OK) return got;
    if (Line < 0 || Line >= nkm::measure::kLines || ((measure->lines() >> Line) & 1u) == 0) {
      return NKMC_ERR_BAD_ARGUMENT;
    }
    const NKMC_LineMeasurement full = MeasurementOf(measure->Result(Line), Line, rate);
    nkm::capture_api::CopySized(full, Measurement);
    return NKMC_OK;
  });
}

int32_t NKMC_MeasurementJson(NKMC_Session* Session, char* Buffer, size_t Size) {
  // A null Buffer with Size 0 is allowed: it asks for the length of the JSON, to which the caller
  // adds one byte for the terminator.
  if (Buffer == nullptr && Size > 0) return NKMC_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    const nkm::measure::LineMeasure* measure = nullptr;
    double rate = 0;
    if (const int32_t got = Ended(Session, measure, rate); got != NKMC_OK) return got;
    return CopyOut(nkm::measure::ResultsJson(*measure, rate), Buffer, Size);
  });
}

}  // extern "C"
