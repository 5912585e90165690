// The port of the crate server a benchmark client talks to: the one its
// driver started, handed over in NKM_SERVER_PORT as the libraries read it.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "nkmapi.h"

namespace nkm::bench {

inline uint16_t ServerPortFromEnvironment() {
  const char* text = std::getenv("NKM_SERVER_PORT");
  return text != nullptr ? static_cast<uint16_t>(std::atoi(text)) : NKM_DEFAULT_SERVER_PORT;
}

}  // namespace nkm::bench
