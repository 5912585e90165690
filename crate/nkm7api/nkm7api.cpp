// The C entry points of the module library.
#include "nkm7api.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "module_session.h"
#include "nkm/client/guarded.h"
#include "nkm/client/record_registry.h"
#include "nkm/client/result_codes.h"
#include "nkm/client/serial.h"
#include "nkm/client/server_target.h"
#include "nkm/client/settings.h"
#include "nkm/wire/crate_facts.h"
#include "nkm/wire/module_config.h"

namespace {

using nkm::module_client::ModuleSession;
using nkm::wire::MessageType;

constexpr uint32_t kModuleMagic = 0x374D4B4E;        // "NKM7"
constexpr uint32_t kClosedModuleMagic = 0x784D4B4E;  // "NKMx"
constexpr std::size_t kMaxOpenModules = 256;

// TagOf() gives the registry LibraryPrivate0 as the place of its tag, so a field smaller than the
// tag must stop the build.
static_assert(sizeof(TModuleRecord::LibraryPrivate0) >= nkm::client::kRecordTagSize);

nkm::client::RecordRegistry<ModuleSession>& Modules() {
  static nkm::client::RecordRegistry<ModuleSession> registry(kModuleMagic, kClosedModuleMagic,
                                                             kMaxOpenModules);
  // Declared after the registry, so the handlers are set up once, on the first call, when the
  // registry already exists.
  static const bool fork_handlers = nkm::client::HandleForks<ModuleSession, Modules>();
  static_cast<void>(fork_handlers);
  return registry;
}

uint8_t* TagOf(TModuleRecord* module) {
  return module->LibraryPrivate0;
}

using nkm::client::Guarded;

// Runs `operation` on the record's open session.
template <class Operation>
int32_t WithSession(TModuleRecord* module, Operation&& operation) noexcept {
  return Guarded([&]() -> int32_t {
    if (module == nullptr) return NKM7_ERR_BAD_RECORD;
    // This reference keeps the session alive until `operation` returns, even if NKM7_Close takes
    // it off the record on another thread meanwhile.
    std::shared_ptr<ModuleSession> session;
    const int32_t found = Modules().Find(module, TagOf(module), session);
    if (found != NKM7_OK) return found;
    return operation(*session);
  });
}

// Defaults in the whole record. A reader thread of an open of this record on
// another thread may be storing TimeMarks meanwhile: that field gets one
// atomic store, as the reader's, and every other byte is the caller's alone.
void WriteDefaults(TModuleRecord& module) {
  auto* bytes = reinterpret_cast<uint8_t*>(&module);
  constexpr std::size_t kMarksEnd = offsetof(TModuleRecord, TimeMarks) + sizeof(uint32_t);
  // The two clears stop short of TimeMarks on either side. They wipe LibraryPrivate0 too, so a tag
  // that is to last has to be written after this function.
  std::memset(bytes, 0, offsetof(TModuleRecord, TimeMarks));
  std::memset(bytes + kMarksEnd, 0, sizeof module - kMarksEnd);
  std::atomic_ref<uint32_t>(module.TimeMarks).store(0, std::memory_order_release);
  module.StreamRate = nkm::wire::kDefaultStreamRate;
  module.SecondMarkMode = nkm::wire::kMarkInternal;
  module.StartMarkMode = nkm::wire::kMarkInternal;
}

}  // namespace

extern "C" {

int32_t NKM7_Init(TModuleRecord* Module) {
  if (Module == nullptr) return NKM7_ERR_BAD_RECORD;
  return Guarded([&] {
    const nkm::client::Settings settings = nkm::client::ReadSettings();
    nkm::client::SetConfiguredHost(settings.server_host);
    const uint32_t open_word = nkm::client::OpenWord(settings);
    // A session handed back by Reset() is closed here and Reset() runs again, until the result is
    // empty. Closing waits for the server's replies, so this can take time.
    while (auto open =
               Modules().Reset(Module, TagOf(Module), open_word, [&] { WriteDefaults(*Module); })) {
      open->Close();
    }
    return NKM7_OK;
  });
}

int32_t NKM7_Open(TModuleRecord* Module, uint32_t ServerAddress, uint16_t ServerPort,
                  const char* CrateSerial, int32_t Slot) {
  if (Module == nullptr) return NKM7_ERR_BAD_RECORD;
  return Guarded([&] {
    uint32_t timeout_ms = 0;
    // The record, time-out, slot and serial pointer are tested before a connection is made. The
    // casts below keep the lambda's deduced return type at int32_t.
    const int32_t openable = Modules().CheckOpenable(Module, TagOf(Module), timeout_ms);
    if (openable != NKM7_OK) return openable;
    if (timeout_ms == 0) return static_cast<int32_t>(NKM7_ERR_BAD_SETTING);
    if (Slot < 1 || static_cast<std::size_t>(Slot) > nkm::wire::kSlotCount)
      return static_cast<int32_t>(NKM7_ERR_BAD_SLOT);
    if (CrateSerial == nullptr) return static_cast<int32_t>(NKM7_ERR_BAD_ARGUMENT);
    // The session keeps the Module pointer to store TimeMarks, so the record must stay at its
    // address until the session has ended.
    auto session = std::make_shared<ModuleSession>(Module, std::chrono::milliseconds(timeout_ms));
    const int32_t opened =
        session->Open(ServerAddress, ServerPort, nkm::client::SerialFrom(CrateSerial),
                      static_cast<uint8_t>(Slot));
    // A busy module is open all the same: it is bound like any other, and the caller who gets
    // NKM7_ERR_MODULE_BUSY still has to close it.
    if (opened != NKM7_OK && opened != NKM7_ERR_MODULE_BUSY) return opened;
    // Bound only once open, so no other call finds a session halfway through its opening. If the
    // record is refused now, the module just opened must be closed, since no record leads to it.
    const int32_t bound = Modules().Bind(Module, TagOf(Module), session);
    if (bound != NKM7_OK) {
      session->Close();
      return bound;
    }
    return opened;
  });
}

int32_t NKM7_Close(TModuleRecord* Module) {
  if (Module == nullptr) return NKM7_ERR_BAD_RECORD;
  return Guarded([&] {
    std::shared_ptr<ModuleSession> session;
    // Unbinding comes first, so later calls do not find a session that is shutting down; calls
    // already running hold their own reference.
    const int32_t unbound = Modules().Unbind(Module, TagOf(Module), session);
    if (unbound != NKM7_OK) return unbound;
    if (session) session->Close();
    return static_cast<int32_t>(NKM7_OK);
  });
}

int32_t NKM7_Config(TModuleRecord* Module) {
  return WithSession(Module, [&](ModuleSession& session) -> int32_t {
    double rate = 0;
    int32_t second_mark_mode = 0;
    int32_t start_mark_mode = 0;
    // Copied out under the registry's lock but sent outside it, so the lock is not held while
    // waiting for the reply.
    Modules().Locked([&] {
      rate = Module->StreamRate;
      second_mark_mode = Module->SecondMarkMode;
      start_mark_mode = Module->StartMarkMode;
    });
    const int32_t checked = nkm::wire::CheckConfig(rate, second_mark_mode, start_mark_mode);
    if (checked != NKM7_OK) return checked;
    const int32_t status = session.Config(rate, second_mark_mode, start_mark_mode);
    // The module may run at another rate than asked: the record takes the real one on success and
    // keeps the request on failure.
    if (status == NKM7_OK) Modules().Locked([&] { Module->StreamRate = rate; });
    return status;
  });
}

int32_t NKM7_MakeStartMark(TModuleRecord* Module) {
  return WithSession(
      Module, [](ModuleSession& session) { return session.Command(MessageType::kMakeStartMark); });
}

int32_t NKM7_StartSecondMark(TModuleRecord* Module) {
  return WithSession(Module, [](ModuleSession& session) {
    return session.Command(MessageType::kStartSecondMark);
  });
}

int32_t NKM7_StopSecondMark(TModuleRecord* Module) {
  return WithSession(
      Module, [](ModuleSession& session) { return session.Command(MessageType::kStopSecondMark); });
}

int32_t NKM7_ReadPort(TModuleRecord* Module, uint32_t* Value) {
  return WithSession(Module, [&](ModuleSession& session) -> int32_t {
    if (Value == nullptr) return NKM7_ERR_BAD_ARGUMENT;
    return session.ReadPort(*Value);
  });
}

int32_t NKM7_StartStreamRead(TModuleRecord* Module) {
  return WithSession(Module, [](ModuleSession& session) { return session.StartStream(); });
}

// Also wakes an NKM7_Recv waiting on another thread, which returns the words it has. Words still
// in the ring are then out of reach: NKM7_Recv answers NKM7_ERR_NO_STREAM while no stream runs.
int32_t NKM7_StopStreamRead(TModuleRecord* Module) {
  return WithSession(Module, [](ModuleSession& session) { return session.StopStream(); });
}

int32_t NKM7_Recv(TModuleRecord* Module, uint32_t* Data, uint32_t* Marks, int32_t Count,
                  int32_t TimeoutMs) {
  return WithSession(Module, [&](ModuleSession& session) -> int32_t {
    // Null buffers are allowed with a Count of 0. A TimeoutMs of 0 takes what the ring holds
    // without waiting.
    if (Count < 0 || TimeoutMs < 0 || (Count > 0 && (Data == nullptr || Marks == nullptr))) {
      return NKM7_ERR_BAD_ARGUMENT;
    }
    return session.Receive(Data, Marks, Count, TimeoutMs);
  });
}

int32_t NKM7_ProcessData(TModuleRecord* Module, const uint32_t* Data, const uint32_t* Marks,
                         int32_t* Count) {
  return WithSession(Module, [&](ModuleSession& session) -> int32_t {
    if (Count == nullptr || *Count < 0 || (*Count > 0 && (Data == nullptr || Marks == nullptr))) {
      return NKM7_ERR_BAD_ARGUMENT;
    }
    // *Count changes only on NKM7_ERR_DATA_CHECK. For 1000 words received with a gap before index
    // 400, it comes back as 400, or less if the counter breaks earlier.
    return session.Check(Data, Marks, *Count);
  });
}

int32_t NKM7_LostWords(TModuleRecord* Module, int32_t* Index, uint64_t* Words, int32_t MaxPlaces) {
  return WithSession(Module, [&](ModuleSession& session) -> int32_t {
    if (MaxPlaces < 0 || (MaxPlaces > 0 && (Index == nullptr || Words == nullptr))) {
      return NKM7_ERR_BAD_ARGUMENT;
    }
    // Returns the number of places, not of entries filled: 5 places with a MaxPlaces of 3 fill 3
    // and return 5, so a MaxPlaces of 0 asks for the number alone.
    return session.LostWords(Index, Words, MaxPlaces);
  });
}

int32_t NKM7_LostWordsInRing(TModuleRecord* Module, uint64_t* Words, int32_t MaxPlaces) {
  return WithSession(Module, [&](ModuleSession& session) -> int32_t {
    if (MaxPlaces < 0 || (MaxPlaces > 0 && Words == nullptr)) return NKM7_ERR_BAD_ARGUMENT;
    // Entry i belongs to entry i of NKM7_LostWords, as long as no further check or new stream has
    // replaced the list in between.
    return session.LostWordsInRing(Words, MaxPlaces);
  });
}

const char* NKM7_ResultName(int32_t Result) {
  return nkm::client::ResultName(nkm::client::Library::kNkm7api, Result);
}

const char* NKM7_ResultMessage(int32_t Result) {
  return nkm::client::ResultMessage(nkm::client::Library::kNkm7api, Result);
}

const char* NKM7_Version(void) {
  return NKM_LIBRARY_VERSION;
}

}  // extern "C"
