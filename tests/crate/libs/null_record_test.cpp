// One rule for a null record, the same in both libraries: every function that
// takes a record answers its library's BAD_RECORD for a null one, whatever
// its other arguments, and touches nothing. Needs no server: the record is
// looked at before anything else.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "nkm7api.h"
#include "nkmapi.h"

namespace nkm::libs_test {
namespace {

struct Call {
  const char* function;
  std::function<int32_t()> call;
};

TEST(NullRecord, EveryFunctionOfBothLibrariesAnswersBadRecord) {
  char serials[NKM_MAX_CRATES][NKM_SERIAL_LENGTH] = {};
  uint16_t codes[NKM_SLOT_COUNT] = {};
  uint32_t words[4] = {};
  int32_t count = 4;
  int32_t places[2] = {};
  uint64_t lost[2] = {};
  const char serial[NKM_SERIAL_LENGTH] = "NKM-0001";
  // Each with its other arguments good, and again with them bad as well: the
  // record is what is wrong either way.
  const Call calls[] = {
      {"NKM_Init", [] { return NKM_Init(nullptr); }},
      {"NKM_Open", [] { return NKM_Open(nullptr); }},
      {"NKM_GetCrates", [&] { return NKM_GetCrates(nullptr, serials); }},
      {"NKM_GetCrates, null table", [] { return NKM_GetCrates(nullptr, nullptr); }},
      {"NKM_GetCrateModules", [&] { return NKM_GetCrateModules(nullptr, codes); }},
      {"NKM_GetCrateModules, null table", [] { return NKM_GetCrateModules(nullptr, nullptr); }},
      {"NKM_Close", [] { return NKM_Close(nullptr); }},
      {"NKM7_Init", [] { return NKM7_Init(nullptr); }},
      {"NKM7_Open",
       [&] {
         return NKM7_Open(nullptr, NKM_DEFAULT_SERVER_ADDRESS, NKM_DEFAULT_SERVER_PORT, serial, 3);
       }},
      {"NKM7_Open, bad slot, null serial",
       [] { return NKM7_Open(nullptr, NKM_DEFAULT_SERVER_ADDRESS, 0, nullptr, 0); }},
      {"NKM7_Config", [] { return NKM7_Config(nullptr); }},
      {"NKM7_MakeStartMark", [] { return NKM7_MakeStartMark(nullptr); }},
      {"NKM7_StartSecondMark", [] { return NKM7_StartSecondMark(nullptr); }},
      {"NKM7_StopSecondMark", [] { return NKM7_StopSecondMark(nullptr); }},
      {"NKM7_ReadPort", [&] { return NKM7_ReadPort(nullptr, words); }},
      {"NKM7_ReadPort, null value", [] { return NKM7_ReadPort(nullptr, nullptr); }},
      {"NKM7_StartStreamRead", [] { return NKM7_StartStreamRead(nullptr); }},
      {"NKM7_Recv", [&] { return NKM7_Recv(nullptr, words, words, 4, 10); }},
      {"NKM7_Recv, bad count and tables",
       [] { return NKM7_Recv(nullptr, nullptr, nullptr, -1, -1); }},
      {"NKM7_ProcessData", [&] { return NKM7_ProcessData(nullptr, words, words, &count); }},
      {"NKM7_ProcessData, null count",
       [] { return NKM7_ProcessData(nullptr, nullptr, nullptr, nullptr); }},
      {"NKM7_LostWords", [&] { return NKM7_LostWords(nullptr, places, lost, 2); }},
      {"NKM7_LostWords, bad count and tables",
       [] { return NKM7_LostWords(nullptr, nullptr, nullptr, -1); }},
      {"NKM7_LostWordsInRing", [&] { return NKM7_LostWordsInRing(nullptr, lost, 2); }},
      {"NKM7_LostWordsInRing, bad count and table",
       [] { return NKM7_LostWordsInRing(nullptr, nullptr, -1); }},
      {"NKM7_StopStreamRead", [] { return NKM7_StopStreamRead(nullptr); }},
      {"NKM7_Close", [] { return NKM7_Close(nullptr); }},
  };
  for (const Call& c : calls) EXPECT_EQ(c.call(), int32_t{NKM_ERR_BAD_RECORD}) << c.function;
  EXPECT_EQ(count, 4) << "NKM7_ProcessData wrote the count";
  for (const uint32_t word : words) EXPECT_EQ(word, 0u) << "a call wrote a table";
  for (const int32_t place : places) EXPECT_EQ(place, 0) << "a call wrote a table";
  for (const uint64_t words_lost : lost) EXPECT_EQ(words_lost, 0u) << "a call wrote a table";
}

}  // namespace
}  // namespace nkm::libs_test
