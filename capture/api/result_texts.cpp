/*
 * Turns a result code into its constant's name or a one-line message, and gives out the version
 * string. Both lookups share one search of one constant table, so a code cannot have a name but no
 * message. A code without a line in the table gets a fixed fallback text instead of null, so a
 * caller can print the answer without testing it.
 */
#include <cstddef>

#include "nkmcapture.h"

namespace {

// The texts are string literals, which live as long as the program, so the functions below hand
// out the pointers without a copy and the caller has nothing to free.
struct ResultText {
  int32_t code;
  const char* name;
  const char* message;
};

// Each code's name and message, one table: whoever adds a code adds its line.
constexpr ResultText kResults[] = {
    {NKMC_OK, "NKMC_OK", "success"},
    {NKMC_DONE, "NKMC_DONE", "the session has what it came for"},
    {NKMC_RUNNING, "NKMC_RUNNING", "the session still records"},
    {NKMC_ERR_BAD_SESSION, "NKMC_ERR_BAD_SESSION", "null session"},
    {NKMC_ERR_BAD_ARGUMENT, "NKMC_ERR_BAD_ARGUMENT", "null pointer or a value out of range"},
    {NKMC_ERR_USAGE, "NKMC_ERR_USAGE", "settings that cannot work together"},
    {NKMC_ERR_BAD_TRIGGER, "NKMC_ERR_BAD_TRIGGER", "the trigger condition does not parse"},
    {NKMC_ERR_BAD_FORMAT, "NKMC_ERR_BAD_FORMAT", "no format has that name"},
    {NKMC_ERR_STATE, "NKMC_ERR_STATE", "a call out of order"},
    {NKMC_ERR_OPEN, "NKMC_ERR_OPEN", "an output file cannot be made or opened"},
    {NKMC_ERR_WRITE, "NKMC_ERR_WRITE", "writing, flushing or closing an output failed"},
    {NKMC_ERR_OUTPUT_CLOSED, "NKMC_ERR_OUTPUT_CLOSED", "the reader of the output pipe went away"},
    {NKMC_ERR_MODULE, "NKMC_ERR_MODULE", "the module library failed"},
    {NKMC_ERR_NO_MEMORY, "NKMC_ERR_NO_MEMORY", "out of memory"},
    {NKMC_ERR_NOT_REPAIRABLE, "NKMC_ERR_NOT_REPAIRABLE",
     "no zip file this library wrote, or no whole entry in it"},
    {NKMC_ERR_NOT_IN_STEP, "NKMC_ERR_NOT_IN_STEP",
     "a module recorded in step saw no start mark from the mark source"},
};

// Null means that the code has no line in the table; both callers test for it before they read a
// field.
const ResultText* Find(int32_t code) {
  for (const ResultText& result : kResults) {
    if (result.code == code) return &result;
  }
  return nullptr;
}

}  // namespace

extern "C" {

const char* NKMC_ResultName(int32_t Result) {
  const ResultText* found = Find(Result);
  return found != nullptr ? found->name : "NKMC_UNKNOWN";
}

const char* NKMC_ResultMessage(int32_t Result) {
  const ResultText* found = Find(Result);
  return found != nullptr ? found->message : "unknown result code";
}

const char* NKMC_Version(void) {
  return NKM_CAPTURE_VERSION;
}

}  // extern "C"
