// Words stored in the files' own byte order, little-endian, whatever the host's.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace nkm::capture {

inline void StoreLittleEndian32(char* to, uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
  std::memcpy(to, &word, sizeof word);
}

}  // namespace nkm::capture
