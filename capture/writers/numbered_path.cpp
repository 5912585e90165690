/*
 * Builds numbered file names and finds which numbers a folder already holds. The search splits the
 * name built for number 1 into the text before and after its digits, then keeps a directory entry
 * only when the name built from its number is that entry again, so both functions must agree on
 * the dash and four digits.
 */
#include "numbered_path.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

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

std::vector<uint64_t> NumberedFilesThere(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // Directory entries carry no folder, so this is cut from built names; it is empty where "." was
  // not in the path.
  const std::string prefix = slash == std::string::npos ? "" : folder;
  const std::string first = NumberedPath(path, 1).substr(prefix.size());
  // Everything before the number's dash, and everything after its digits.
  const std::size_t dash = first.rfind("-0001");
  const std::string stem = first.substr(0, dash + 1);
  const std::string tail = first.substr(dash + 5);
  std::vector<uint64_t> numbers;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return numbers;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    // Room for four digits at least, so stem and tail cannot overlap and the digits below are
    // never empty.
    if (name.size() < stem.size() + 4 + tail.size() || name.rfind(stem, 0) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
      continue;
    }
    const std::string digits = name.substr(stem.size(), name.size() - stem.size() - tail.size());
    // Nineteen digits always fit: 9999999999999999999 is below 2^64, about 1.8e19, so stoull
    // cannot throw.
    if (digits.size() > 19 || !std::all_of(digits.begin(), digits.end(),
                                           [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    const uint64_t number = std::stoull(digits);
    // run-00012.raw is no name of ours: ours has no more zeros than four digits need.
    if (number > 0 && NumberedPath(path, number).substr(prefix.size()) == name) {
      numbers.push_back(number);
    }
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace nkm::capture
