// A scripted stand-in for libnkmapi and libnkm7api: the unit tests link it in
// place of the real libraries. Every call is recorded with its arguments, in
// order; each function answers from its own queue of results, then from its
// default (0 unless set); the outputs the libraries write come from Script().
//
//   fake_devlib::Reset();                                   // each test starts here
//   fake_devlib::QueueResults("NKM_Open", {0, NKM_ERR_CONNECT});
//   fake_devlib::SetDefaultResult("NKM7_Open", NKM7_ERR_MODULE_BUSY);
//   fake_devlib::Script().Crates = {"CRATE-A", "CRATE-B"};  // written by NKM_GetCrates
//   fake_devlib::Script().ModuleCodes[2] = NKM_CODE_NKM7;   // written by NKM_GetCrateModules
//   fake_devlib::Script().RecvPackets.push_back({{1, 2}, {0, 1}});
//   ... run the code under test ...
//   EXPECT_EQ(fake_devlib::CallNames(), (std::vector<std::string>{"NKM_Init", "NKM_Open"}));
//   EXPECT_EQ(fake_devlib::CallsTo("NKM7_Open")[0].Values[2], 3);  // the slot number
//
// Outputs are written only when the call answers 0 or more, as the real
// libraries leave their outputs alone on failure.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "nkm7api.h"
#include "nkmapi.h"

namespace fake_devlib {

struct DeviceCall {
  std::string Function;
  const void* Record = nullptr;  // the channel or module record passed
  // Scalar arguments in order: NKM7_Open address, port, slot; NKM7_Recv count,
  // time-out; NKM7_ProcessData the count found behind its pointer.
  std::vector<int64_t> Values;
  // The table, serial or word pointer passed: NKM_GetCrates' and
  // NKM_GetCrateModules' table, NKM7_Open's serial, NKM7_ReadPort's word,
  // NKM7_Recv's and NKM7_ProcessData's data words.
  const void* Table = nullptr;
  const void* Marks = nullptr;  // NKM7_Recv's and NKM7_ProcessData's mark words
  // NKM_Open: the record's CrateSerial; NKM7_Open: the 16 bytes passed.
  std::string Serial;
  TCrateChannel Channel{};  // the channel record as the NKM_ call found it
  TModuleRecord Module{};   // the module record as the NKM7_ call found it
};

struct StreamPacket {
  std::vector<uint32_t> Data;
  std::vector<uint32_t> Marks;  // padded with zeros to the length of Data
};

struct DeviceScript {
  // What NKM_Init writes into the record.
  uint32_t ServerAddress = NKM_DEFAULT_SERVER_ADDRESS;
  uint16_t ServerPort = NKM_DEFAULT_SERVER_PORT;
  // NKM_GetCrates writes entry k from Crates[k]: its first 16 bytes, zero-filled
  // after the last; an empty string writes an all-zero entry. At most 16.
  std::vector<std::string> Crates;
  std::array<uint16_t, NKM_SLOT_COUNT> ModuleCodes{};  // NKM_GetCrateModules
  uint32_t PortWord = 0;                               // NKM7_ReadPort
  // Each NKM7_Recv takes the next packet and writes at most its count of it.
  std::deque<StreamPacket> RecvPackets;
  // Each NKM7_ProcessData takes the next count and leaves it behind its
  // pointer; with none left the count is left alone.
  std::deque<int32_t> ProcessedCounts;
  // NKM7_Config sets StreamRate to this rate when given.
  std::optional<double> ConfiguredRate;
  // Stored into the record's TimeMarks by every NKM7_ call when given, as the
  // real library keeps the word current while the module is open.
  std::optional<uint32_t> TimeMarks;
};

void Reset();
DeviceScript& Script();
void QueueResults(const std::string& Function, const std::vector<int32_t>& Results);
void SetDefaultResult(const std::string& Function, int32_t Result);

const std::vector<DeviceCall>& Calls();
std::vector<std::string> CallNames();
std::vector<DeviceCall> CallsTo(const std::string& Function);

}  // namespace fake_devlib
