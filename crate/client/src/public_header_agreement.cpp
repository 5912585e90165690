// The public headers give their callers the crate system's numbers under their
// own names; the server and the protocol know them from crate/wire alone. Each
// pair is asserted equal here, so a change on either side fails the build.
#include "nkm/client/result_codes.h"
#include "nkm/wire/crate_facts.h"
#include "nkm/wire/stream_word.h"
#include "nkm7api.h"
#include "nkmapi.h"

namespace nkm::client {
namespace {

namespace status = wire::status;

// What the server reports reaches the caller unchanged, so each status on the
// wire is the code of the same meaning in the header, in both where both have
// it.
constexpr bool Agree(int32_t wire_status, int32_t nkm, int32_t nkm7) {
  return wire_status == nkm && wire_status == nkm7;
}
static_assert(Agree(status::kOk, NKM_OK, NKM7_OK));
static_assert(Agree(status::kBadArgument, NKM_ERR_BAD_ARGUMENT, NKM7_ERR_BAD_ARGUMENT));
static_assert(Agree(status::kNotOpen, NKM_ERR_NOT_OPEN, NKM7_ERR_NOT_OPEN));
static_assert(Agree(status::kAlreadyOpen, NKM_ERR_ALREADY_OPEN, NKM7_ERR_ALREADY_OPEN));
static_assert(Agree(status::kProtocol, NKM_ERR_PROTOCOL, NKM7_ERR_PROTOCOL));
static_assert(Agree(status::kUnknownCrate, NKM_ERR_UNKNOWN_CRATE, NKM7_ERR_UNKNOWN_CRATE));
static_assert(Agree(status::kNoResources, NKM_ERR_NO_RESOURCES, NKM7_ERR_NO_RESOURCES));
static_assert(Agree(status::kServer, NKM_ERR_SERVER, NKM7_ERR_SERVER));
static_assert(status::kNotCrate == NKM_ERR_NOT_CRATE);
static_assert(status::kModuleBusy == NKM7_ERR_MODULE_BUSY);
static_assert(status::kNoModule == NKM7_ERR_NO_MODULE);
static_assert(status::kBadRate == NKM7_ERR_BAD_RATE);
static_assert(status::kBadMode == NKM7_ERR_BAD_MODE);
static_assert(status::kModuleFault == NKM7_ERR_MODULE_FAULT);
static_assert(status::kSettingsInUse == NKM7_ERR_SETTINGS_IN_USE);

// The codes the libraries give by themselves are one set of numbers too.
constexpr bool SameCode(int32_t nkm, int32_t nkm7) {
  return nkm == nkm7;
}
static_assert(SameCode(NKM_ERR_BAD_RECORD, NKM7_ERR_BAD_RECORD) &&
              SameCode(NKM_ERR_CONNECT, NKM7_ERR_CONNECT) &&
              SameCode(NKM_ERR_TIMEOUT, NKM7_ERR_TIMEOUT) &&
              SameCode(NKM_ERR_CONNECTION_LOST, NKM7_ERR_CONNECTION_LOST) &&
              SameCode(NKM_ERR_BAD_SETTING, NKM7_ERR_BAD_SETTING) &&
              SameCode(NKM_ERR_UNRESOLVED, NKM7_ERR_UNRESOLVED) &&
              SameCode(NKM_ERR_INHERITED, NKM7_ERR_INHERITED));

static_assert(kResultConnect == NKM_ERR_CONNECT && kResultTimeout == NKM_ERR_TIMEOUT &&
              kResultUnresolved == NKM_ERR_UNRESOLVED);

// The records' and tables' widths.
static_assert(wire::kSlotCount == NKM_SLOT_COUNT);
static_assert(wire::kSerialLength == NKM_SERIAL_LENGTH);
static_assert(sizeof(TCrateChannel::CrateSerial) == wire::kSerialLength);

static_assert(wire::kCodeNkm7 == NKM_CODE_NKM7);
static_assert(wire::kCodeEmpty == NKM_CODE_EMPTY);
static_assert(wire::kDefaultServerAddress == NKM_DEFAULT_SERVER_ADDRESS);
static_assert(wire::kDefaultServerPort == NKM_DEFAULT_SERVER_PORT);

static_assert(wire::kMinStreamRate == NKM7_MIN_STREAM_RATE);
static_assert(wire::kMaxStreamRate == NKM7_MAX_STREAM_RATE);
static_assert(wire::kMarkInternal == NKM7_MARK_INTERNAL);
static_assert(wire::kMarkInternalOutput == NKM7_MARK_INTERNAL_OUTPUT);
static_assert(wire::kMarkExternal == NKM7_MARK_EXTERNAL);

// The time-mark word the caller reads is the one the server builds.
static_assert(wire::kMarkCounterMask == NKM7_MARK_COUNTER_MASK);
static_assert(wire::kMarkCheckShift == NKM7_MARK_CHECK_SHIFT);
static_assert(wire::kMarkCheckMask == NKM7_MARK_CHECK_MASK);
static_assert(wire::kMarkStartFlag == NKM7_MARK_START_FLAG);
static_assert(wire::kMarkSecondFlag == NKM7_MARK_SECOND_FLAG);

}  // namespace
}  // namespace nkm::client
