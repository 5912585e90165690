// What the session did: the summary as a struct, as JSON and as text, the
// places of its faults, the progress, and the texts of its errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "abi_guard.h"
#include "session_handle.h"
#include "stream_summary.h"

using nkm::capture_api::CopyOut;
using nkm::capture_api::CopySized;
using nkm::capture_api::Guarded;
using nkm::session::StreamEnd;
using nkm::session::StreamSummary;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// StreamEnd grows. The return after it answers for a value outside the enumerators.
int32_t EndCode(StreamEnd end) {
  switch (end) {
    case StreamEnd::kComplete:
      return NKMC_END_COMPLETE;
    case StreamEnd::kStoppedAtFault:
      return NKMC_END_STOPPED_AT_FAULT;
    case StreamEnd::kInterrupted:
      return NKMC_END_STOPPED;
    case StreamEnd::kError:
      return NKMC_END_ERROR;
    case StreamEnd::kOutputClosed:
      return NKMC_END_OUTPUT_CLOSED;
    case StreamEnd::kTriggerTimeout:
      return NKMC_END_TRIGGER_TIMEOUT;
  }
  return NKMC_END_ERROR;
}

NKMC_Summary SummaryOf(const StreamSummary& s) {
  // The empty braces zero the whole struct, so Reserved reaches the caller as 0 and not as
  // whatever was on the stack.
  NKMC_Summary summary{};
  summary.Size = sizeof summary;
  summary.End = EndCode(s.end);
  // The signal is reported only when a stop ended the session; with another end the answer is 0,
  // even if s.signal holds a number.
  summary.Signal = s.end == StreamEnd::kInterrupted ? s.signal : 0;
  summary.Continuous = s.continuous ? 1 : 0;
  summary.Rate = s.rate;
  summary.WordsAsked = s.words_asked;
  summary.Words = s.words;
  summary.Packets = s.packets;
  summary.Seconds = s.seconds;
  // -1 marks a rate that could not be worked out, which keeps it apart from a measured 0.
  summary.RateHeld = s.RateHeld().value_or(-1.0);
  summary.ShortPackets = s.short_packets;
  summary.CheckFailures = s.check_failures;
  summary.WordsLost = s.words_lost;
  summary.ClientBehind = s.client_behind;
  // Without a trigger there is no event count to read, so the answer is 0.
  summary.Events = s.trigger ? s.trigger->events : 0;
  summary.FilesWritten = s.files_written;
  summary.FileCompleteSeconds = s.file_complete_seconds;
  summary.Modules = s.modules.empty() ? 1 : static_cast<int32_t>(s.modules.size());
  summary.OutOfStep = s.out_of_step;
  return summary;
}

NKMC_ModuleSummary ModuleSummaryOf(const nkm::session::ModuleReport& m) {
  NKMC_ModuleSummary summary{};
  summary.Size = sizeof summary;
  summary.Slot = m.slot;
  summary.MarkSource = m.mark_source ? 1 : 0;
  summary.Words = m.words;
  summary.ShortPackets = m.short_packets;
  summary.CheckFailures = m.check_failures;
  summary.WordsLost = m.words_lost;
  summary.ClientBehind = m.client_behind;
  summary.SecondMarks = m.second_marks;
  summary.OutOfStep = m.out_of_step;
  // Word 0 and offset 0 are possible values, and a negative offset means earlier, so the largest
  // values stand for "none".
  summary.FirstOutOfStepWord = UINT64_MAX;
  summary.FirstOutOfStepOffset = INT64_MAX;
  if (!m.out_of_step_places.empty()) {
    summary.FirstOutOfStepWord = m.out_of_step_places.front().word;
    // A place can have no offset, when the module had no mark near. The word is then real while
    // the offset stays INT64_MAX, so a caller must look at the word to learn whether there was a
    // fault.
    summary.FirstOutOfStepOffset = m.out_of_step_places.front().offset.value_or(INT64_MAX);
  }
  return summary;
}

// The summary of a session that started, else NKMC_ERR_STATE.
int32_t SummaryCopy(NKMC_Session* session, StreamSummary& summary) {
  if (session == nullptr) return NKMC_ERR_BAD_SESSION;
  {
    const std::lock_guard lock(session->mutex);
    // Past kNew the recording object may still not exist, so the state alone is not enough and the
    // pointer is tested too. The lock covers this test and is released before the summary is
    // copied.
    if (session->state == HandleState::kNew || !session->session) return NKMC_ERR_STATE;
  }
  summary = session->session->SummaryCopy();
  return NKMC_OK;
}

}  // namespace

extern "C" {

int32_t NKMC_GetSummary(NKMC_Session* Session, NKMC_Summary* Summary) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  // A caller compiled with a shorter struct is still served as long as its Size reaches through
  // End: 4 bytes of Size and 4 of End make 8.
  constexpr std::size_t kLeast = offsetof(NKMC_Summary, End) + sizeof(int32_t);
  // Size is read from the caller's struct, so it must be set before the call; the null test has to
  // stand first.
  if (Summary == nullptr || Summary->Size < kLeast) return NKMC_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    StreamSummary copy;
    if (const int32_t got = SummaryCopy(Session, copy); got != NKMC_OK) return got;
    const NKMC_Summary full = SummaryOf(copy);
    CopySized(full, Summary);
    return NKMC_OK;
  });
}

int32_t NKMC_ModuleCount(NKMC_Session* Session) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  const std::lock_guard lock(Session->mutex);
  // The first module is kept apart from the added ones, so the count is 1 plus theirs. Negative
  // answers are error codes, so 0 can mean that no module is set.
  if (Session->settings.module == nullptr) return 0;
  return 1 + static_cast<int32_t>(Session->settings.added.size());
}

int32_t NKMC_GetModuleSummary(NKMC_Session* Session, int32_t Index, NKMC_ModuleSummary* Summary) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  constexpr std::size_t kLeast = offsetof(NKMC_ModuleSummary, Slot) + sizeof(int32_t);
  if (Summary == nullptr || Summary->Size < kLeast || Index < 0) return NKMC_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    // NKMC_ModuleCount locks the mutex itself, so it must not be held here. With no module set the
    // count is 0, and Index 0 is refused as well, before the session's state is looked at.
    if (Index >= NKMC_ModuleCount(Session)) return NKMC_ERR_BAD_ARGUMENT;
    StreamSummary copy;
    if (const int32_t got = SummaryCopy(Session, copy); got != NKMC_OK) return got;
    nkm::session::ModuleReport one;
    if (copy.modules.empty()) {
      // One module: its summary is the session's.
      one.slot = Session->settings.slot;
      one.words = copy.words;
      one.short_packets = copy.short_packets;
      one.check_failures = copy.check_failures;
      one.words_lost = copy.words_lost;
      one.client_behind = copy.client_behind;
    }
    // Index was checked against the modules in the settings, not against this vector, so the line
    // relies on a filled copy.modules having one report for each module set, in the same order.
    const NKMC_ModuleSummary full =
        ModuleSummaryOf(copy.modules.empty() ? one : copy.modules[static_cast<std::size_t>(Index)]);
    CopySized(full, Summary);
    return NKMC_OK;
  });
}

int32_t NKMC_GetPlaces(NKMC_Session* Session, int32_t Kind, uint64_t* Words, uint64_t* Lost,
                       int32_t Max) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  // The range test relies on the three kinds being the consecutive numbers 0 to 2. The choices
  // below take whatever is neither of the first two as client behind, so a new kind needs a change
  // in both places.
  if (Max < 0 || Kind < NKMC_PLACES_SHORT_PACKETS || Kind > NKMC_PLACES_CLIENT_BEHIND) {
    return NKMC_ERR_BAD_ARGUMENT;
  }
  return Guarded([&]() -> int32_t {
    StreamSummary copy;
    if (const int32_t got = SummaryCopy(Session, copy); got != NKMC_OK) return got;
    // Short packets have no list of lost words; this empty one stands in for it, and the loop then
    // writes 0 for each place.
    static const std::vector<uint64_t> kNone;
    const std::vector<uint64_t>& words =
        Kind == NKMC_PLACES_SHORT_PACKETS    ? copy.short_packet_positions
        : Kind == NKMC_PLACES_CHECK_FAILURES ? copy.check_failure_positions
                                             : copy.client_behind_positions;
    const std::vector<uint64_t>& lost = Kind == NKMC_PLACES_SHORT_PACKETS ? kNone
                                        : Kind == NKMC_PLACES_CHECK_FAILURES
                                            ? copy.check_failure_lost
                                            : copy.client_behind_lost;
    // Max is known not to be negative here; a negative one would turn into a huge size in the
    // cast.
    const std::size_t shown = std::min(words.size(), static_cast<std::size_t>(Max));
    for (std::size_t i = 0; i < shown; ++i) {
      // Either array may be null, on its own or with the other, and is then skipped.
      if (Words != nullptr) Words[i] = words[i];
      if (Lost != nullptr) Lost[i] = i < lost.size() ? lost[i] : 0;
    }
    // The answer is the number kept, not the number written: with 5 places and Max 2, two are
    // written and 5 is returned. A call with Max 0 thus tells how large the arrays must be.
    return static_cast<int32_t>(words.size());
  });
}

int32_t NKMC_GetProgress(NKMC_Session* Session, NKMC_Progress* Progress) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  if (Progress == nullptr) return NKMC_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    {
      const std::lock_guard lock(Session->mutex);
      // Before the start this answers NKMC_OK with zeros, where the summary functions answer
      // NKMC_ERR_STATE, so a display can poll from the beginning.
      if (Session->state == HandleState::kNew || !Session->session) {
        *Progress = NKMC_Progress{};
        return NKMC_OK;
      }
    }
    *Progress = Session->session->ProgressCopy();
    return NKMC_OK;
  });
}

int32_t NKMC_SummaryJson(NKMC_Session* Session, char* Buffer, size_t Size) {
  // A null buffer with Size 0 is allowed: the caller learns the length first and allocates then. A
  // null session is caught in SummaryCopy.
  if (Buffer == nullptr && Size > 0) return NKMC_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    StreamSummary copy;
    if (const int32_t got = SummaryCopy(Session, copy); got != NKMC_OK) return got;
    return CopyOut(nkm::session::SummaryJson(copy).dump(2), Buffer, Size);
  });
}

int32_t NKMC_SummaryText(NKMC_Session* Session, char* Buffer, size_t Size) {
  if (Buffer == nullptr && Size > 0) return NKMC_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    StreamSummary copy;
    // The text is made from a copy of its own, so while the session records, two calls can give
    // different lengths.
    if (const int32_t got = SummaryCopy(Session, copy); got != NKMC_OK) return got;
    return CopyOut(nkm::session::SummaryText(copy), Buffer, Size);
  });
}

int32_t NKMC_ErrorText(NKMC_Session* Session, char* Buffer, size_t Size) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  if (Buffer == nullptr && Size > 0) return NKMC_ERR_BAD_ARGUMENT;
  return Guarded([&]() -> int32_t {
    std::string text;
    {
      const std::lock_guard lock(Session->mutex);
      // Copied under the lock because SetError replaces the string under it.
      text = Session->error;
    }
    StreamSummary copy;
    // A failed SummaryCopy is no error here: before the start there is no summary, and the text of
    // a refused setting is just what the caller wants.
    if (SummaryCopy(Session, copy) == NKMC_OK &&
        (copy.end == StreamEnd::kError || copy.end == StreamEnd::kOutputClosed) &&
        !copy.error.empty()) {
      // An error that ended the recording goes before the stored text. If a rate was refused, then
      // corrected, and a write failed later, the caller gets the write's error and not the old
      // refusal.
      text = copy.error;
    }
    return CopyOut(text, Buffer, Size);
  });
}

int32_t NKMC_ModuleResult(NKMC_Session* Session) {
  if (Session == nullptr) return NKMC_ERR_BAD_SESSION;
  const std::lock_guard lock(Session->mutex);
  // Before a recording object exists no module call can have failed for it, so the answer is 0.
  return Session->session ? Session->session->module_result() : 0;
}

}  // extern "C"
