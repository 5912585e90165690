// Crate serials as the records and tables hold them: up to 16 characters,
// zero-filled after the last one.
#pragma once

#include <algorithm>
#include <cstring>

#include "nkm/wire/messages.h"

namespace nkm::client {

// The characters before the first zero; everything after it reads as zero.
inline wire::Serial SerialFrom(const char* text) {
  wire::Serial serial{};
  const char* end = std::find(text, text + wire::kSerialLength, '\0');
  std::copy(text, end, serial.begin());
  return serial;
}

inline bool IsEmptySerial(const wire::Serial& serial) {
  return serial[0] == '\0';
}

}  // namespace nkm::client
