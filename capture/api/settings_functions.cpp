// NKMC_New, NKMC_Free and the settings: each taken before the start only,
// each value checked on its own here, and together at the start.
#include <cmath>
#include <cstring>
#include <string>

#include "abi_guard.h"
#include "capture_writer.h"
#include "session_handle.h"
#include "trigger_condition.h"

using nkm::capture_api::CheckNew;
using nkm::capture_api::Guarded;
using nkm::capture_api::SetError;

namespace {

// The most words kept on either side of a trigger word: the buffer holds
// about twice pre + post words, 16 bytes each (256 MiB at this bound).
constexpr uint64_t kMaxWindowSide = uint64_t{1} << 23;
// 2^24 words; the bound itself is accepted.
constexpr int32_t kMaxPacket = 1 << 24;
// Ten minutes.
constexpr int32_t kMaxTimeoutMs = 600000;
// Ten years of seconds: more is a mistake, and its words would overflow.
constexpr double kMaxSeconds = 315360000.0;
// Counts the first module as well, which is kept apart from the added ones; hence the + 1 where
// NKMC_AddModule compares.
constexpr std::size_t kMaxModules = 16;

// The refusals below name these bounds in their texts.
static_assert(kMaxWindowSide == 8388608 && kMaxPacket == 16777216 && kMaxTimeoutMs == 600000 &&
              kMaxSeconds == 315360000.0);

// Both ends are accepted: 0 and 315360000 pass, while -1, an infinity and NaN do not.
bool SecondsFit(double seconds) {
  return std::isfinite(seconds) && seconds >= 0 && seconds <= kMaxSeconds;
}

// A value refused on its own: NKMC_ERR_BAD_ARGUMENT, with the reason as the
// session's error text, so that a C caller has more than the code.
int32_t Refuse(NKMC_Session* session, const char* why) {
  // SetError locks the session's mutex, which is not recursive, so a caller of Refuse must not
  // hold it. The session must not be null either.
  SetError(session, NKMC_ERR_BAD_ARGUMENT, why);
  return NKMC_ERR_BAD_ARGUMENT;
}

// Runs `apply` on a session that takes settings.
template <class Apply>
int32_t Setting(NKMC_Session* session, Apply&& apply) {
  // This also catches a null session, so `apply` and the Refuse calls inside it can use the
  // pointer. CheckNew has released the lock by the time it returns: `apply` runs without it, and
  // relies on the session being used from one thread at a time.
  if (const int32_t checked = CheckNew(session); checked != NKMC_OK) return checked;
  return Guarded([&]() -> int32_t { return apply(session->settings); });
}

}  // namespace

namespace nkm::capture_api {

// Null is tested before the lock, which lives inside the session. Starting, recording and ended
// are refused alike, so a session that has ended cannot be set up again.
int32_t CheckNew(NKMC_Session* session) {
  if (session == nullptr) return NKMC_ERR_BAD_SESSION;
  const std::lock_guard lock(session->mutex);
  return session->state == HandleState::kNew ? NKMC_OK : NKMC_ERR_STATE;
}

// Code and text change under one lock, so a reader that holds the mutex sees a pair that belongs
// together. A setting that succeeds later does not clear them.
void SetError(NKMC_Session* session, int32_t result, const std::string& text) {
  const std::lock_guard lock(session->mutex);
  session->result = result;
  session->error = text;
}

}  // namespace nkm::capture_api

extern "C" {

int32_t NKMC_New(NKMC_Session** Session) {
  if (Session == nullptr) return NKMC_ERR_BAD_ARGUMENT;
  *Session = nullptr;
  // The handle was set to null before this point, so if the allocation throws, the caller's
  // pointer is null and not a leftover value.
  return Guarded([&]() -> int32_t {
    *Session = new NKMC_Session();
    return NKMC_OK;
  });
}

int32_t NKMC_SetModule(NKMC_Session* Session, TModuleRecord* Module, const char* CrateSerial,
                       int32_t Slot) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    if (Module == nullptr) return Refuse(Session, "no module record");
    // Slot 0 is allowed here, unlike in NKMC_AddModule, because a module recorded alone can do
    // without a known slot.
    if (Slot < 0 || Slot > 16) return Refuse(Session, "a slot is 1 to 16, or 0 when unknown");
    settings.module = Module;
    // At most 16 characters are read, so a serial that fills a 16-character field needs no
    // terminator; a text of 20 characters keeps its first 16.
    settings.crate_serial =
        CrateSerial != nullptr ? std::string(CrateSerial, ::strnlen(CrateSerial, 16)) : "";
    settings.slot = Slot;
    // Setting the first module starts the list over. If the added ones stayed, one of them could
    // have the slot or the record of the new first module, a clash that only NKMC_AddModule checks
    // for.
    settings.added.clear();
    return NKMC_OK;
  });
}

int32_t NKMC_AddModule(NKMC_Session* Session, TModuleRecord* Module, const char* CrateSerial,
                       int32_t Slot) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    if (Module == nullptr) return Refuse(Session, "no module record");
    if (Slot < 1 || Slot > 16) return Refuse(Session, "a module in step needs its slot, 1 to 16");
    std::string serial =
        CrateSerial != nullptr ? std::string(CrateSerial, ::strnlen(CrateSerial, 16)) : "";
    // With no first module yet, this one becomes it, so a session can be built from NKMC_AddModule
    // calls alone. There is nothing to compare it with: `added` stays empty until a first module
    // is set.
    if (settings.module == nullptr) {
      settings.module = Module;
      settings.crate_serial = std::move(serial);
      settings.slot = Slot;
      return NKMC_OK;
    }
    // The first module is not in `added`, so 15 entries there mean 16 modules: 15 + 1 >= 16
    // refuses the next one. With 14 entries, 14 + 1 is below 16 and one more fits.
    if (settings.added.size() + 1 >= kMaxModules) {
      return Refuse(Session, "a crate has 16 slots: at most 16 modules in step");
    }
    // A slot and a record may each appear once. The first module is compared here and the added
    // ones in the loop. A first module with the unknown slot 0 cannot match by slot, since Slot is
    // at least 1 here.
    bool taken = settings.slot == Slot || settings.module == Module;
    for (const auto& added : settings.added) {
      taken = taken || added.slot == Slot || added.module == Module;
    }
    if (taken) return Refuse(Session, "that slot or module record is in the session already");
    settings.added.push_back({Module, std::move(serial), Slot});
    return NKMC_OK;
  });
}

int32_t NKMC_SetMarkSource(NKMC_Session* Session, int32_t Slot) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    // Only the range is checked. Whether a module of the session has this slot cannot be known
    // yet, as modules may still be added after this call.
    if (Slot < 0 || Slot > 16)
      return Refuse(Session, "a slot is 1 to 16, or 0 for the first module");
    settings.mark_source = Slot;
    return NKMC_OK;
  });
}

int32_t NKMC_SetWordSink(NKMC_Session* Session, NKMC_WordsFn Fn, void* User) {
  // The callbacks are kept beside the settings, so this function calls CheckNew itself instead of
  // going through Setting. User is stored as a plain pointer: what it points to must live as long
  // as Fn may be called.
  if (const int32_t checked = CheckNew(Session); checked != NKMC_OK) return checked;
  Session->callbacks.words = Fn;
  Session->callbacks.words_user = User;
  return NKMC_OK;
}

int32_t NKMC_SetRate(NKMC_Session* Session, double WordsPerSecond) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    // NaN needs the isfinite test, because NaN < 0 is false and would let it through. 0 is
    // accepted and stands for no rate asked.
    if (!std::isfinite(WordsPerSecond) || WordsPerSecond < 0) {
      return Refuse(Session, "a rate is a number of words per second, 0 or more");
    }
    settings.rate = WordsPerSecond;
    return NKMC_OK;
  });
}

int32_t NKMC_SetOutput(NKMC_Session* Session, const char* Path, const char* Format) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    // Stays empty when the caller names no format, which leaves the choice to the path's
    // extension. The name is parsed before anything is stored, so an unknown one leaves the
    // earlier path and format as they were.
    std::optional<nkm::capture::Format> format;
    if (Format != nullptr) {
      format = nkm::capture::ParseFormat(Format);
      if (!format) {
        // Refuse is not used here because it would answer NKMC_ERR_BAD_ARGUMENT, and an unknown
        // format has a code of its own.
        SetError(
            Session, NKMC_ERR_BAD_FORMAT,
            std::string("unknown format \"") + Format + "\": " + nkm::capture::FormatNamesText());
        return NKMC_ERR_BAD_FORMAT;
      }
    }
    // A null path and "" come to the same setting: no file.
    settings.output = Path != nullptr ? Path : "";
    settings.format = format;
    return NKMC_OK;
  });
}

int32_t NKMC_SetWords(NKMC_Session* Session, uint64_t Words) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    // Unlike 0 seconds, 0 words does not mean "until stopped"; leaving the length unset does.
    if (Words == 0) {
      return Refuse(Session,
                    "a length of 0 words records nothing: set none to record until stopped");
    }
    settings.words = Words;
    return NKMC_OK;
  });
}

int32_t NKMC_SetSeconds(NKMC_Session* Session, double Seconds) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    if (!SecondsFit(Seconds)) return Refuse(Session, "seconds are 0 to 315360000");
    settings.seconds = Seconds;
    return NKMC_OK;
  });
}

int32_t NKMC_SetContinuous(NKMC_Session* Session, int32_t On) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    // Any nonzero value switches it on, -1 as well as 1.
    settings.continuous = On != 0;
    return NKMC_OK;
  });
}

int32_t NKMC_SetPacket(NKMC_Session* Session, int32_t Words, int32_t TimeoutMs) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    // Both values are tested before either is stored, so a good packet length with a bad time-out
    // changes neither. 0 passes for both and picks the default.
    if (Words < 0 || Words > kMaxPacket || TimeoutMs < 0 || TimeoutMs > kMaxTimeoutMs) {
      return Refuse(Session, "a packet is 0 to 16777216 words, its time-out 0 to 600000 ms");
    }
    settings.packet = Words;
    settings.timeout_ms = TimeoutMs;
    return NKMC_OK;
  });
}

int32_t NKMC_SetOnError(NKMC_Session* Session, int32_t OnError) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    // Other numbers are refused, not read as a flag: 2 does not mean continue.
    if (OnError != NKMC_ON_ERROR_STOP && OnError != NKMC_ON_ERROR_CONTINUE) {
      return Refuse(Session, "on error is NKMC_ON_ERROR_STOP or NKMC_ON_ERROR_CONTINUE");
    }
    settings.continue_on_error = OnError == NKMC_ON_ERROR_CONTINUE;
    return NKMC_OK;
  });
}

int32_t NKMC_SetSplit(NKMC_Session* Session, uint64_t Words, double Seconds, uint64_t Keep) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    // Words and Seconds are not compared with each other here, so giving both passes this
    // function. The checks come before the stores, so a refusal leaves the earlier split whole.
    if (!SecondsFit(Seconds)) return Refuse(Session, "seconds a file are 0 to 315360000");
    // The bound is 2^32, itself accepted; 0 passes too and keeps every file.
    if (Keep > (uint64_t{1} << 32)) return Refuse(Session, "files kept are at most 4294967296");
    settings.split_words = Words;
    settings.split_seconds = Seconds;
    settings.keep = Keep;
    return NKMC_OK;
  });
}

int32_t NKMC_SetTrigger(NKMC_Session* Session, const char* Condition, uint64_t Pre, uint64_t Post,
                        uint64_t Repeat, double TimeoutSeconds) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    // A null condition takes back a trigger set before; the other arguments are then neither
    // checked nor used.
    if (Condition == nullptr) {
      settings.trigger.reset();
      return NKMC_OK;
    }
    // Each side is held to the bound on its own, not their sum: 8388608 before and 8388608 after
    // pass together.
    if (Pre > kMaxWindowSide || Post > kMaxWindowSide) {
      return Refuse(Session, "words before and after a trigger word are at most 8388608 each");
    }
    if (!SecondsFit(TimeoutSeconds)) {
      return Refuse(Session, "a trigger's time-out is 0 to 315360000 seconds");
    }
    std::string error;
    // The parse is only a check: its result is dropped and the condition is stored as text. On
    // failure the parser's reason becomes the session's error text, and a trigger set earlier
    // stays in force.
    if (!nkm::trigger::ParseTriggerCondition(Condition, error)) {
      SetError(Session, NKMC_ERR_BAD_TRIGGER, error);
      return NKMC_ERR_BAD_TRIGGER;
    }
    // The five values are replaced together, so nothing of an earlier trigger remains.
    settings.trigger = nkm::session::TriggerSettings{Condition, Pre, Post, Repeat, TimeoutSeconds};
    return NKMC_OK;
  });
}

int32_t NKMC_SetGtkw(NKMC_Session* Session, int32_t On) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    settings.gtkw = On != 0;
    return NKMC_OK;
  });
}

int32_t NKMC_SetCompression(NKMC_Session* Session, const char* Name) {
  return Setting(Session, [&](nkm::session::Settings& settings) -> int32_t {
    // Null takes back an earlier choice, which leaves the setting empty and not equal to "none" by
    // name.
    if (Name == nullptr) {
      settings.compression.reset();
      return NKMC_OK;
    }
    const auto compression = nkm::capture::ParseHdf5Compression(Name);
    if (!compression) {
      // The joined text is a temporary that lives until the end of this full statement, and
      // SetError has copied it into the session by then, so passing its c_str() is sound.
      return Refuse(Session, ("unknown compression \"" + std::string(Name) +
                              "\": " + nkm::capture::Hdf5CompressionNamesText())
                                 .c_str());
    }
    settings.compression = *compression;
    return NKMC_OK;
  });
}

int32_t NKMC_SetProgress(NKMC_Session* Session, NKMC_ProgressFn Fn, void* User,
                         int32_t IntervalMs) {
  if (const int32_t checked = CheckNew(Session); checked != NKMC_OK) return checked;
  // CheckNew has to come first, because Refuse uses the session and needs it not to be null. An
  // interval of 0 passes and means every packet.
  if (IntervalMs < 0) return Refuse(Session, "a progress interval is 0 ms or more");
  Session->callbacks.progress = Fn;
  Session->callbacks.progress_user = User;
  Session->callbacks.progress_interval_ms = IntervalMs;
  return NKMC_OK;
}

int32_t NKMC_SetNotice(NKMC_Session* Session, NKMC_NoticeFn Fn, void* User) {
  // A null Fn is stored like any other, which takes back a function set earlier.
  if (const int32_t checked = CheckNew(Session); checked != NKMC_OK) return checked;
  Session->callbacks.notice = Fn;
  Session->callbacks.notice_user = User;
  return NKMC_OK;
}

int32_t NKMC_SetEventSink(NKMC_Session* Session, NKMC_EventFn Fn, void* User) {
  if (const int32_t checked = CheckNew(Session); checked != NKMC_OK) return checked;
  Session->callbacks.event = Fn;
  Session->callbacks.event_user = User;
  return NKMC_OK;
}

}  // extern "C"
