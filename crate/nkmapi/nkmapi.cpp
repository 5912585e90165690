// The C entry points of the crate client library.
#include "nkmapi.h"

#include <algorithm>
#include <cstring>

#include "crate_session.h"
#include "nkm/client/guarded.h"
#include "nkm/client/record_registry.h"
#include "nkm/client/result_codes.h"
#include "nkm/client/serial.h"
#include "nkm/client/server_target.h"
#include "nkm/client/settings.h"

namespace {

using nkm::crate_client::CrateSession;

// Stored low byte first, the value is 4E 4B 4D 43. The closed value has 58 as its last stored
// byte, so the two states of a record can be told apart.
constexpr uint32_t kChannelMagic = 0x434D4B4E;        // "NKMC"
constexpr uint32_t kClosedChannelMagic = 0x584D4B4E;  // "NKMX"
constexpr std::size_t kMaxOpenChannels = 1024;

// The registry's tag is kept in this field, so a shorter one must not compile.
static_assert(sizeof(TCrateChannel::LibraryPrivate) >= nkm::client::kRecordTagSize);

nkm::client::RecordRegistry<CrateSession>& Channels() {
  static nkm::client::RecordRegistry<CrateSession> registry(kChannelMagic, kClosedChannelMagic,
                                                            kMaxOpenChannels);
  static const bool fork_handlers = nkm::client::HandleForks<CrateSession, Channels>();
  static_cast<void>(fork_handlers);
  return registry;
}

uint8_t* TagOf(TCrateChannel* channel) {
  return channel->LibraryPrivate;
}

// On success the caller's pointer shares ownership, so the session outlives a concurrent NKM_Close
// until the request returns.
int32_t FindSession(TCrateChannel* channel, std::shared_ptr<CrateSession>& session) {
  if (channel == nullptr) return NKM_ERR_BAD_RECORD;
  return Channels().Find(channel, TagOf(channel), session);
}

}  // namespace

extern "C" {

int32_t NKM_Init(TCrateChannel* Channel) {
  if (Channel == nullptr) return NKM_ERR_BAD_RECORD;
  return nkm::client::Guarded([&]() -> int32_t {
    const nkm::client::Settings settings = nkm::client::ReadSettings();
    nkm::client::SetConfiguredHost(settings.server_host);
    const auto fill = [&] {
      std::memset(Channel, 0, sizeof *Channel);
      Channel->ServerAddress = settings.server_address;
      Channel->ServerPort = settings.server_port;
    };
    while (auto open =
               Channels().Reset(Channel, TagOf(Channel), nkm::client::OpenWord(settings), fill)) {
      open->Close();
    }
    return NKM_OK;
  });
}

int32_t NKM_Open(TCrateChannel* Channel) {
  return nkm::client::Guarded([&]() -> int32_t {
    if (Channel == nullptr) return NKM_ERR_BAD_RECORD;
    uint32_t timeout_ms = 0;
    // Tells whether the record may be opened and supplies the time-out, which then bounds the
    // greeting and each request.
    const int32_t openable = Channels().CheckOpenable(Channel, TagOf(Channel), timeout_ms);
    if (openable != NKM_OK) return openable;
    if (timeout_ms == 0) return NKM_ERR_BAD_SETTING;
    uint32_t address = 0;
    uint16_t port = 0;
    nkm::wire::Serial serial{};
    // Address, port and serial are copied together under the registry's lock. The connection is
    // then made from the copies, with the lock released.
    Channels().Locked([&] {
      address = Channel->ServerAddress;
      port = Channel->ServerPort;
      serial = nkm::client::SerialFrom(Channel->CrateSerial);
    });
    std::shared_ptr<CrateSession> session;
    const int32_t opened =
        CrateSession::Open(address, port, serial, std::chrono::milliseconds(timeout_ms), session);
    if (opened != NKM_OK) return opened;
    const int32_t bound = Channels().Bind(Channel, TagOf(Channel), session);
    // The connection exists but the record did not take it, so it is closed here before the code
    // of the bind is returned.
    if (bound != NKM_OK) session->Close();
    return bound;
  });
}

// Returns the number of serials written, which can be 0, or the code of the step that failed.
int32_t NKM_GetCrates(TCrateChannel* Channel, char Serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH]) {
  return nkm::client::Guarded([&]() -> int32_t {
    std::shared_ptr<CrateSession> session;
    const int32_t found = FindSession(Channel, session);
    if (found != NKM_OK) return found;
    if (Serials == nullptr) return NKM_ERR_BAD_ARGUMENT;
    std::vector<nkm::wire::Serial> listed;
    const int32_t status = session->ListCrates(listed);
    if (status != NKM_OK) return status;
    // An empty serial names no crate: leaving it out keeps the entries gap-free.
    int32_t written = 0;
    for (const nkm::wire::Serial& raw : listed) {
      const nkm::wire::Serial serial = nkm::client::SerialFrom(raw.data());
      if (nkm::client::IsEmptySerial(serial)) continue;
      // Tested after the empty serials are skipped, so they use up no room. Serials beyond
      // NKM_MAX_CRATES are left out without an error.
      if (written == NKM_MAX_CRATES) break;
      // For a list of A, an empty serial and B, A goes to row 0 and B to row 1, and the result is
      // 2. Rows after that are not written.
      std::copy(serial.begin(), serial.end(), Serials[written++]);
    }
    return written;
  });
}

int32_t NKM_GetCrateModules(TCrateChannel* Channel, uint16_t Codes[NKM_SLOT_COUNT]) {
  return nkm::client::Guarded([&]() -> int32_t {
    std::shared_ptr<CrateSession> session;
    const int32_t found = FindSession(Channel, session);
    if (found != NKM_OK) return found;
    if (Codes == nullptr) return NKM_ERR_BAD_ARGUMENT;
    // A channel opened with an empty serial talks to the server itself, so the call is refused
    // here without sending a request.
    if (!session->is_crate()) return NKM_ERR_NOT_CRATE;
    // Received into a local array, so Codes changes only on success.
    std::array<uint16_t, nkm::wire::kSlotCount> codes{};
    const int32_t status = session->GetCrateModules(codes);
    if (status != NKM_OK) return status;
    std::copy(codes.begin(), codes.end(), Codes);
    return NKM_OK;
  });
}

int32_t NKM_Close(TCrateChannel* Channel) {
  if (Channel == nullptr) return NKM_ERR_BAD_RECORD;
  return nkm::client::Guarded([&]() -> int32_t {
    std::shared_ptr<CrateSession> session;
    const int32_t unbound = Channels().Unbind(Channel, TagOf(Channel), session);
    if (unbound != NKM_OK) return unbound;
    if (session) session->Close();
    return NKM_OK;
  });
}

const char* NKM_ResultName(int32_t Result) {
  return nkm::client::ResultName(nkm::client::Library::kNkmapi, Result);
}

const char* NKM_ResultMessage(int32_t Result) {
  return nkm::client::ResultMessage(nkm::client::Library::kNkmapi, Result);
}

const char* NKM_Version(void) {
  return NKM_LIBRARY_VERSION;
}

}  // extern "C"
