/*
 * Cuts text to fit a caller's buffer and returns its uncut length: "abcdef" with size 4 leaves
 * "abc" and returns 6.
 */
#include <algorithm>
#include <climits>
#include <cstring>

#include "abi_guard.h"

namespace nkm::capture_api {

int32_t CopyOut(const std::string& text, char* buffer, std::size_t size) {
  if (buffer != nullptr && size > 0) {
    const std::size_t length = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
  }
  return static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
}

}  // namespace nkm::capture_api
