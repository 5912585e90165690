#include "nkm/client/result_codes.h"

#include "nkm7api.h"
#include "nkmapi.h"

namespace nkm::client {

namespace {

// One row per code; a library that does not define the code has no name for it.
struct ResultText {
  // Shared rows take the NKM_ constant for both libraries, which holds because the build asserts
  // that the NKM7_ constant of each has the same value.
  int32_t code;
  const char* nkmapi_name;
  const char* nkm7api_name;
  const char* message;
};

constexpr ResultText kResultTexts[] = {
    {NKM_OK, "NKM_OK", "NKM7_OK", "Success."},
    {NKM_ERR_BAD_RECORD, "NKM_ERR_BAD_RECORD", "NKM7_ERR_BAD_RECORD",
     "The record is not initialised, already closed, or not this library's."},
    {NKM_ERR_BAD_ARGUMENT, "NKM_ERR_BAD_ARGUMENT", "NKM7_ERR_BAD_ARGUMENT",
     "A null pointer or a value out of range was passed."},
    {NKM_ERR_NOT_OPEN, "NKM_ERR_NOT_OPEN", "NKM7_ERR_NOT_OPEN", "Nothing is open on this record."},
    {NKM_ERR_ALREADY_OPEN, "NKM_ERR_ALREADY_OPEN", "NKM7_ERR_ALREADY_OPEN",
     "The record is already open."},
    {NKM_ERR_CONNECT, "NKM_ERR_CONNECT", "NKM7_ERR_CONNECT", "The crate server cannot be reached."},
    {NKM_ERR_TIMEOUT, "NKM_ERR_TIMEOUT", "NKM7_ERR_TIMEOUT",
     "The crate server did not answer in time."},
    {NKM_ERR_CONNECTION_LOST, "NKM_ERR_CONNECTION_LOST", "NKM7_ERR_CONNECTION_LOST",
     "The connection to the crate server was lost."},
    {NKM_ERR_PROTOCOL, "NKM_ERR_PROTOCOL", "NKM7_ERR_PROTOCOL",
     "The crate server sent a malformed or unexpected message."},
    {NKM_ERR_UNKNOWN_CRATE, "NKM_ERR_UNKNOWN_CRATE", "NKM7_ERR_UNKNOWN_CRATE",
     "No crate has that serial."},
    {NKM7_ERR_MODULE_BUSY, nullptr, "NKM7_ERR_MODULE_BUSY",
     "The module was opened, but another client holds it too."},
    {NKM_ERR_NO_RESOURCES, "NKM_ERR_NO_RESOURCES", "NKM7_ERR_NO_RESOURCES",
     "Out of memory or connection handles."},
    {NKM_ERR_SERVER, "NKM_ERR_SERVER", "NKM7_ERR_SERVER", "The crate server failed the request."},
    {NKM_ERR_BAD_SETTING, "NKM_ERR_BAD_SETTING", "NKM7_ERR_BAD_SETTING",
     "A setting in NKM_SERVER_ADDRESS, NKM_SERVER_PORT or NKM_TIMEOUT_MS does not parse or is "
     "out of range."},
    {NKM_ERR_UNRESOLVED, "NKM_ERR_UNRESOLVED", "NKM7_ERR_UNRESOLVED",
     "The crate server's host name in NKM_SERVER_ADDRESS does not resolve."},
    {NKM_ERR_INHERITED, "NKM_ERR_INHERITED", "NKM7_ERR_INHERITED",
     "The record was opened before this process was forked: it belongs to the parent process."},
    {NKM_ERR_NOT_CRATE, "NKM_ERR_NOT_CRATE", nullptr,
     "The request needs a crate connection, not a server connection."},
    {NKM7_ERR_BAD_SLOT, nullptr, "NKM7_ERR_BAD_SLOT", "The slot is not in 1 to 16."},
    {NKM7_ERR_NO_MODULE, nullptr, "NKM7_ERR_NO_MODULE", "The slot holds no NKM7 module."},
    {NKM7_ERR_BAD_RATE, nullptr, "NKM7_ERR_BAD_RATE",
     "The stream rate is not a number or outside 1 to 20000000 words per second."},
    {NKM7_ERR_BAD_MODE, nullptr, "NKM7_ERR_BAD_MODE", "A mark mode is not 0, 1 or 2."},
    {NKM7_ERR_NO_STREAM, nullptr, "NKM7_ERR_NO_STREAM", "No stream is running."},
    {NKM7_ERR_MODULE_FAULT, nullptr, "NKM7_ERR_MODULE_FAULT",
     "The module reported a hardware fault."},
    {NKM7_ERR_SETTINGS_IN_USE, nullptr, "NKM7_ERR_SETTINGS_IN_USE",
     "Another client streams this module at other settings, or changed its settings since this "
     "client configured it."},
    {NKM7_ERR_DATA_CHECK, nullptr, "NKM7_ERR_DATA_CHECK",
     "The data check failed: a stream word was lost, corrupted or dropped."},
};

// Any library other than kNkmapi gets the NKM7 name.
const char* NameIn(const ResultText& text, Library library) {
  return library == Library::kNkmapi ? text.nkmapi_name : text.nkm7api_name;
}

// Zero and up is success, whatever the count it carries.
const ResultText* Find(Library library, int32_t result) {
  // A count is folded into NKM_OK before the search: 5 words received finds the NKM_OK row and
  // reads "Success."
  if (result > 0) result = NKM_OK;
  for (const ResultText& text : kResultTexts) {
    // The name test makes a row invisible to the library that lacks the code, and the search goes
    // on, so a number could stand in two rows with a different meaning for each library.
    if (text.code == result && NameIn(text, library) != nullptr) return &text;
  }
  return nullptr;
}

}  // namespace

// The result is never null and points to a string literal, so it stays valid for the whole run and
// is not the caller's to free.
const char* ResultName(Library library, int32_t result) {
  if (const ResultText* text = Find(library, result)) return NameIn(*text, library);
  return library == Library::kNkmapi ? "NKM_UNKNOWN" : "NKM7_UNKNOWN";
}

const char* ResultMessage(Library library, int32_t result) {
  if (const ResultText* text = Find(library, result)) return text->message;
  return "The code is not one this library defines.";
}

}  // namespace nkm::client
