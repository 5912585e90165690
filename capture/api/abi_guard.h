// Nothing thrown crosses the C ABI: each entry point runs its body through
// Guarded, which maps what escapes to a result code; and what entry points
// share to hand results out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "nkmcapture.h"
#include "session_error.h"

namespace nkm::capture_api {

template <class Body>
int32_t Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return NKMC_ERR_NO_MEMORY;
  } catch (const session::SessionError& error) {
    return error.result();
  } catch (...) {
    return NKMC_ERR_BAD_ARGUMENT;
  }
}

// Copies `text` as snprintf does: at most Size bytes, terminated when Size >
// 0; returns the whole text's length.
int32_t CopyOut(const std::string& text, char* buffer, std::size_t size);

// Copies a record whose caller set its Size: the fields up to that size, so
// that a caller built against an older, shorter record gets what it knows,
// and its Size left as it was.
template <class Record>
void CopySized(const Record& full, Record* out) {
  const uint32_t asked = out->Size;
  std::memcpy(out, &full, std::min<std::size_t>(asked, sizeof full));
  out->Size = asked;
}

}  // namespace nkm::capture_api
