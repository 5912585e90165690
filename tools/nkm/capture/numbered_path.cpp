#include "numbered_path.h"

#include <cstdio>

namespace nkm::capture {

std::string NumberedPath(const std::string& path, uint64_t number) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot <= name_start) dot = path.size();
  char digits[32];
  std::snprintf(digits, sizeof digits, "-%04llu", static_cast<unsigned long long>(number));
  return path.substr(0, dot) + digits + path.substr(dot);
}

}  // namespace nkm::capture
