// Little-endian loads and stores of the protocol's fixed-width fields, safe at
// any alignment.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace nkm::wire {

// Moves integers to and from byte buffers by plain memcpy, swapping no bytes, so the build must
// stop on a host of another byte order.
static_assert(std::endian::native == std::endian::little,
              "the protocol is little-endian and so are the hosts it runs on");

// Writes 0x4B4E as 4E, 4B; the caller guarantees the room at p.
inline void StoreLe16(uint8_t* p, uint16_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}

inline uint16_t LoadLe16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t LoadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  // Dereferencing a cast pointer instead would break aliasing and alignment rules.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace nkm::wire
