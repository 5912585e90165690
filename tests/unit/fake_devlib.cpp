/*
 * Implements the C functions of both device libraries on top of one shared state object that holds
 * the script, the queued and default results and the record of calls. A call is first recorded
 * with its arguments as they came in, then its result is taken, and outputs are written from the
 * script. Recording comes first because several functions overwrite the very record or count they
 * were given. Tests fill the script and the queues beforehand and read the calls afterwards. Since
 * the state outlives a single test, Reset has to run between tests.
 */
#include "fake_devlib.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace fake_devlib {
namespace {

struct FakeState {
  DeviceScript Script;
  std::map<std::string, std::deque<int32_t>> Queued;
  std::map<std::string, int32_t> Defaults;
  std::vector<DeviceCall> Calls;
};

// A function-local static is built on first use, so the fake works however early it is called.
FakeState& State() {
  static FakeState Instance;
  return Instance;
}

// A queued result is used once; when the queue runs dry the function falls back to its default, or
// to 0 without one. With {0, -7} queued, three calls answer 0, -7 and then the default.
int32_t NextResult(const std::string& Function) {
  FakeState& S = State();
  auto Queue = S.Queued.find(Function);
  if (Queue != S.Queued.end() && !Queue->second.empty()) {
    const int32_t Result = Queue->second.front();
    Queue->second.pop_front();
    return Result;
  }
  auto Default = S.Defaults.find(Function);
  return Default == S.Defaults.end() ? 0 : Default->second;
}

// The returned reference lets the caller add Table, Serial or Values to the entry. It points into
// a growing vector, so it must not be used after another call has been recorded. A null record is
// noted as such and not read.
DeviceCall& RecordChannelCall(const char* Function, const TCrateChannel* Channel) {
  DeviceCall Call;
  Call.Function = Function;
  Call.Record = Channel;
  if (Channel != nullptr) {
    Call.Channel = *Channel;
  }
  return State().Calls.emplace_back(std::move(Call));
}

DeviceCall& RecordModuleCall(const char* Function, TModuleRecord* Module) {
  DeviceCall Call;
  Call.Function = Function;
  Call.Record = Module;
  if (Module != nullptr) {
    // The copy is taken before TimeMarks is stored, so the recorded module shows what the caller
    // passed in, not what this call changed.
    Call.Module = *Module;
    if (State().Script.TimeMarks) {
      Module->TimeMarks = *State().Script.TimeMarks;
    }
  }
  return State().Calls.emplace_back(std::move(Call));
}

int32_t ModuleResult(const char* Function, TModuleRecord* Module) {
  RecordModuleCall(Function, Module);
  return NextResult(Function);
}

}  // namespace

void Reset() {
  // Replaces the contents of the same object, so a reference from Script() stays usable, while
  // references to recorded calls do not.
  State() = FakeState{};
}

DeviceScript& Script() {
  return State().Script;
}

void QueueResults(const std::string& Function, const std::vector<int32_t>& Results) {
  auto& Queue = State().Queued[Function];
  // Appends, so a second call for the same function continues its queue instead of replacing it.
  Queue.insert(Queue.end(), Results.begin(), Results.end());
}

void SetDefaultResult(const std::string& Function, int32_t Result) {
  State().Defaults[Function] = Result;
}

const std::vector<DeviceCall>& Calls() {
  return State().Calls;
}

std::vector<std::string> CallNames() {
  std::vector<std::string> Names;
  for (const DeviceCall& Call : State().Calls) {
    Names.push_back(Call.Function);
  }
  return Names;
}

// Returns copies in call order, so an index counts only calls to this function and the result
// remains valid when more calls are recorded.
std::vector<DeviceCall> CallsTo(const std::string& Function) {
  std::vector<DeviceCall> Found;
  std::copy_if(State().Calls.begin(), State().Calls.end(), std::back_inserter(Found),
               [&](const DeviceCall& Call) { return Call.Function == Function; });
  return Found;
}

}  // namespace fake_devlib

using fake_devlib::NextResult;
using fake_devlib::RecordChannelCall;
using fake_devlib::RecordModuleCall;
using fake_devlib::Script;

extern "C" {

int32_t NKM_Init(TCrateChannel* Channel) {
  // Recorded before the memset below, so the entry keeps the record's earlier contents.
  RecordChannelCall("NKM_Init", Channel);
  const int32_t Result = NextResult("NKM_Init");
  if (Channel != nullptr) {
    std::memset(Channel, 0, sizeof *Channel);
    Channel->ServerAddress = Script().ServerAddress;
    Channel->ServerPort = Script().ServerPort;
  }
  return Result;
}

int32_t NKM_Open(TCrateChannel* Channel) {
  fake_devlib::DeviceCall& Call = RecordChannelCall("NKM_Open", Channel);
  if (Channel != nullptr) {
    // The explicit length copies the zero bytes too; tests therefore compare with a serial padded
    // to full length.
    Call.Serial.assign(Channel->CrateSerial, NKM_SERIAL_LENGTH);
  }
  return NextResult("NKM_Open");
}

int32_t NKM_GetCrates(TCrateChannel* Channel, char Serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH]) {
  RecordChannelCall("NKM_GetCrates", Channel).Table = Serials;
  const int32_t Result = NextResult("NKM_GetCrates");
  if (Result >= 0 && Serials != nullptr) {
    const auto& Crates = Script().Crates;
    // Names beyond the size of the caller's table are dropped.
    const size_t Count = std::min<size_t>(Crates.size(), NKM_MAX_CRATES);
    for (size_t k = 0; k < Count; ++k) {
      // Clearing first leaves zeros behind a short name: 7 characters are followed by 9 zero
      // bytes, while 20 characters are cut to 16 with no zero at the end. Entries from Count on
      // are not touched.
      std::memset(Serials[k], 0, NKM_SERIAL_LENGTH);
      std::memcpy(Serials[k], Crates[k].data(),
                  std::min<size_t>(Crates[k].size(), NKM_SERIAL_LENGTH));
    }
  }
  return Result;
}

int32_t NKM_GetCrateModules(TCrateChannel* Channel, uint16_t Codes[NKM_SLOT_COUNT]) {
  RecordChannelCall("NKM_GetCrateModules", Channel).Table = Codes;
  const int32_t Result = NextResult("NKM_GetCrateModules");
  if (Result >= 0 && Codes != nullptr) {
    // Copies the code of each slot, zeros included, so codes left in the caller's table by an
    // earlier listing are overwritten.
    std::copy(Script().ModuleCodes.begin(), Script().ModuleCodes.end(), Codes);
  }
  return Result;
}

int32_t NKM_Close(TCrateChannel* Channel) {
  RecordChannelCall("NKM_Close", Channel);
  return NextResult("NKM_Close");
}

const char* NKM_ResultName(int32_t) {
  return "NKM_FAKE_RESULT";
}
const char* NKM_ResultMessage(int32_t) {
  return "a result scripted by the test";
}

int32_t NKM7_Init(TModuleRecord* Module) {
  RecordModuleCall("NKM7_Init", Module);
  const int32_t Result = NextResult("NKM7_Init");
  if (Module != nullptr) {
    std::memset(Module, 0, sizeof *Module);
    // Set after the memset, which would wipe these starting values.
    Module->StreamRate = 1000.0;
    Module->SecondMarkMode = NKM7_MARK_INTERNAL;
    Module->StartMarkMode = NKM7_MARK_INTERNAL;
  }
  return Result;
}

int32_t NKM7_Open(TModuleRecord* Module, uint32_t ServerAddress, uint16_t ServerPort,
                  const char* CrateSerial, int32_t Slot) {
  fake_devlib::DeviceCall& Call = RecordModuleCall("NKM7_Open", Module);
  // The values are 64 bits wide, so an address above 0x7FFFFFFF is not recorded as a negative
  // number.
  Call.Values = {ServerAddress, ServerPort, Slot};
  Call.Table = CrateSerial;
  if (CrateSerial != nullptr) {
    // Reads NKM_SERIAL_LENGTH bytes whatever they hold, so the caller must pass a full-size entry
    // and not a shorter C string.
    Call.Serial.assign(CrateSerial, NKM_SERIAL_LENGTH);
  }
  return NextResult("NKM7_Open");
}

int32_t NKM7_Close(TModuleRecord* Module) {
  return fake_devlib::ModuleResult("NKM7_Close", Module);
}

int32_t NKM7_Config(TModuleRecord* Module) {
  RecordModuleCall("NKM7_Config", Module);
  const int32_t Result = NextResult("NKM7_Config");
  // The rate in the recorded copy is the one the caller asked for; only the live record gets the
  // scripted one, and only on success.
  if (Result >= 0 && Module != nullptr && Script().ConfiguredRate) {
    Module->StreamRate = *Script().ConfiguredRate;
  }
  return Result;
}

int32_t NKM7_MakeStartMark(TModuleRecord* Module) {
  return fake_devlib::ModuleResult("NKM7_MakeStartMark", Module);
}

int32_t NKM7_StartSecondMark(TModuleRecord* Module) {
  return fake_devlib::ModuleResult("NKM7_StartSecondMark", Module);
}

int32_t NKM7_StopSecondMark(TModuleRecord* Module) {
  return fake_devlib::ModuleResult("NKM7_StopSecondMark", Module);
}

int32_t NKM7_ReadPort(TModuleRecord* Module, uint32_t* Value) {
  RecordModuleCall("NKM7_ReadPort", Module).Table = Value;
  const int32_t Result = NextResult("NKM7_ReadPort");
  if (Result >= 0 && Value != nullptr) {
    *Value = Script().PortWord;
  }
  return Result;
}

int32_t NKM7_StartStreamRead(TModuleRecord* Module) {
  return fake_devlib::ModuleResult("NKM7_StartStreamRead", Module);
}

int32_t NKM7_StopStreamRead(TModuleRecord* Module) {
  return fake_devlib::ModuleResult("NKM7_StopStreamRead", Module);
}

int32_t NKM7_Recv(TModuleRecord* Module, uint32_t* Data, uint32_t* Marks, int32_t Count,
                  int32_t TimeoutMs) {
  fake_devlib::DeviceCall& Call = RecordModuleCall("NKM7_Recv", Module);
  Call.Values = {Count, TimeoutMs};
  Call.Table = Data;
  Call.Marks = Marks;
  // A packet is used up by each call, even when null buffers or a count of 0 keep it from being
  // written.
  auto& Packets = Script().RecvPackets;
  if (!Packets.empty()) {
    const fake_devlib::StreamPacket Packet = std::move(Packets.front());
    Packets.pop_front();
    if (Data != nullptr && Marks != nullptr && Count > 0) {
      // With a packet of 5 words and a Count of 3, three are written and the other two are lost,
      // as the packet has already left the queue.
      const size_t Written = std::min<size_t>(Packet.Data.size(), static_cast<size_t>(Count));
      for (size_t i = 0; i < Written; ++i) {
        Data[i] = Packet.Data[i];
        Marks[i] = i < Packet.Marks.size() ? Packet.Marks[i] : 0;
      }
    }
  }
  // The answer does not follow from the words written; a test that needs a particular count
  // returned has to queue it.
  return NextResult("NKM7_Recv");
}

int32_t NKM7_ProcessData(TModuleRecord* Module, const uint32_t* Data, const uint32_t* Marks,
                         int32_t* Count) {
  fake_devlib::DeviceCall& Call = RecordModuleCall("NKM7_ProcessData", Module);
  Call.Table = Data;
  Call.Marks = Marks;
  if (Count != nullptr) {
    // Keeps the count as passed in, before the scripted one replaces it below.
    Call.Values = {*Count};
  }
  auto& Counts = Script().ProcessedCounts;
  // A scripted count is used up by each call, also when the caller passes no pointer to receive
  // it.
  if (!Counts.empty()) {
    if (Count != nullptr) {
      *Count = Counts.front();
    }
    Counts.pop_front();
  }
  return NextResult("NKM7_ProcessData");
}

const char* NKM7_ResultName(int32_t) {
  return "NKM7_FAKE_RESULT";
}
const char* NKM7_ResultMessage(int32_t) {
  return "a result scripted by the test";
}

}  // extern "C"
