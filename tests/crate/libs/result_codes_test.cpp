// Every code of both headers has its own name, with its library's prefix, and
// a message.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nkm7api.h"
#include "nkmapi.h"

namespace {

// Checks the functions that turn a result code into a name and a message, for both libraries. The
// first test walks two hand-written tables that pair a constant with its spelling, so a code added
// to a header is covered only once it has a row here. The second passes in values outside those
// tables: codes of the other library, an unassigned number and positive counts. Neither test opens
// a record or leaves state behind, so their order does not matter.
TEST(ResultCodes, EveryCodeHasItsNameAndAMessage) {
  const std::pair<int32_t, const char*> nkmapi_codes[] = {
      {NKM_OK, "NKM_OK"},
      {NKM_ERR_BAD_RECORD, "NKM_ERR_BAD_RECORD"},
      {NKM_ERR_BAD_ARGUMENT, "NKM_ERR_BAD_ARGUMENT"},
      {NKM_ERR_NOT_OPEN, "NKM_ERR_NOT_OPEN"},
      {NKM_ERR_ALREADY_OPEN, "NKM_ERR_ALREADY_OPEN"},
      {NKM_ERR_CONNECT, "NKM_ERR_CONNECT"},
      {NKM_ERR_TIMEOUT, "NKM_ERR_TIMEOUT"},
      {NKM_ERR_CONNECTION_LOST, "NKM_ERR_CONNECTION_LOST"},
      {NKM_ERR_PROTOCOL, "NKM_ERR_PROTOCOL"},
      {NKM_ERR_UNKNOWN_CRATE, "NKM_ERR_UNKNOWN_CRATE"},
      {NKM_ERR_NO_RESOURCES, "NKM_ERR_NO_RESOURCES"},
      {NKM_ERR_SERVER, "NKM_ERR_SERVER"},
      {NKM_ERR_NOT_CRATE, "NKM_ERR_NOT_CRATE"},
      {NKM_ERR_BAD_SETTING, "NKM_ERR_BAD_SETTING"},
      {NKM_ERR_UNRESOLVED, "NKM_ERR_UNRESOLVED"},
      {NKM_ERR_INHERITED, "NKM_ERR_INHERITED"},
  };
  const std::pair<int32_t, const char*> nkm7api_codes[] = {
      {NKM7_OK, "NKM7_OK"},
      {NKM7_ERR_BAD_RECORD, "NKM7_ERR_BAD_RECORD"},
      {NKM7_ERR_BAD_ARGUMENT, "NKM7_ERR_BAD_ARGUMENT"},
      {NKM7_ERR_NOT_OPEN, "NKM7_ERR_NOT_OPEN"},
      {NKM7_ERR_ALREADY_OPEN, "NKM7_ERR_ALREADY_OPEN"},
      {NKM7_ERR_CONNECT, "NKM7_ERR_CONNECT"},
      {NKM7_ERR_TIMEOUT, "NKM7_ERR_TIMEOUT"},
      {NKM7_ERR_CONNECTION_LOST, "NKM7_ERR_CONNECTION_LOST"},
      {NKM7_ERR_PROTOCOL, "NKM7_ERR_PROTOCOL"},
      {NKM7_ERR_UNKNOWN_CRATE, "NKM7_ERR_UNKNOWN_CRATE"},
      {NKM7_ERR_MODULE_BUSY, "NKM7_ERR_MODULE_BUSY"},
      {NKM7_ERR_NO_RESOURCES, "NKM7_ERR_NO_RESOURCES"},
      {NKM7_ERR_SERVER, "NKM7_ERR_SERVER"},
      {NKM7_ERR_BAD_SETTING, "NKM7_ERR_BAD_SETTING"},
      {NKM7_ERR_UNRESOLVED, "NKM7_ERR_UNRESOLVED"},
      {NKM7_ERR_INHERITED, "NKM7_ERR_INHERITED"},
      {NKM7_ERR_BAD_SLOT, "NKM7_ERR_BAD_SLOT"},
      {NKM7_ERR_NO_MODULE, "NKM7_ERR_NO_MODULE"},
      {NKM7_ERR_BAD_RATE, "NKM7_ERR_BAD_RATE"},
      {NKM7_ERR_BAD_MODE, "NKM7_ERR_BAD_MODE"},
      {NKM7_ERR_NO_STREAM, "NKM7_ERR_NO_STREAM"},
      {NKM7_ERR_MODULE_FAULT, "NKM7_ERR_MODULE_FAULT"},
      {NKM7_ERR_SETTINGS_IN_USE, "NKM7_ERR_SETTINGS_IN_USE"},
      {NKM7_ERR_DATA_CHECK, "NKM7_ERR_DATA_CHECK"},
  };
  // Holds copies of the text, so two codes with equal wording collide even when their messages are
  // separate strings.
  std::set<std::string> messages;
  for (const auto& [code, name] : nkmapi_codes) {
    EXPECT_STREQ(NKM_ResultName(code), name);
    // -1000 is in neither table, so its message is the fallback. Without this check a single code
    // that fell through to the fallback would still look unique in the set.
    EXPECT_STRNE(NKM_ResultMessage(code), NKM_ResultMessage(-1000)) << name;
    messages.insert(NKM_ResultMessage(code));
  }
  // Equal messages collapse into one entry: if two of the 16 rows shared a text, the set would
  // hold 15.
  EXPECT_EQ(messages.size(), std::size(nkmapi_codes)) << "two codes share a message";
  // Uniqueness is required within one library only; entries left from the first table would spoil
  // the second count.
  messages.clear();
  for (const auto& [code, name] : nkm7api_codes) {
    EXPECT_STREQ(NKM7_ResultName(code), name);
    EXPECT_STRNE(NKM7_ResultMessage(code), NKM7_ResultMessage(-1000)) << name;
    messages.insert(NKM7_ResultMessage(code));
  }
  EXPECT_EQ(messages.size(), std::size(nkm7api_codes)) << "two codes share a message";
}

TEST(ResultCodes, CodesALibraryDoesNotDefineAreUnknownThereAndCountsAreSuccess) {
  EXPECT_STREQ(NKM_ResultName(NKM7_ERR_DATA_CHECK), "NKM_UNKNOWN");
  EXPECT_STREQ(NKM_ResultName(NKM7_ERR_MODULE_BUSY), "NKM_UNKNOWN");
  EXPECT_STREQ(NKM7_ResultName(NKM_ERR_NOT_CRATE), "NKM7_UNKNOWN");
  EXPECT_STREQ(NKM7_ResultName(-1000), "NKM7_UNKNOWN");
  // A positive result is a count, so it takes the success name rather than the unknown one.
  EXPECT_STREQ(NKM_ResultName(3), "NKM_OK") << "a crate count";
  EXPECT_STREQ(NKM7_ResultName(20000), "NKM7_OK") << "a receive count";
}

}  // namespace
