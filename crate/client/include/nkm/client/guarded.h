// Keeps exceptions out of the C entry points: whatever throws inside an API
// call (an allocation, a thread that cannot start, a lock) is reported as a
// lack of resources instead of ending the caller's program.
#pragma once

#include <cstdint>

#include "nkmapi.h"

namespace nkm::client {

template <class Body>
int32_t Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return NKM_ERR_NO_RESOURCES;
  }
}

}  // namespace nkm::client
