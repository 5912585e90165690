/*
 * Maps compressions to names and back by searching one small table, whose order is also the order
 * in which the message lists the names.
 */
#include "hdf5_compression.h"

#include <array>
#include <utility>

namespace nkm::capture {

namespace {

constexpr auto kNames = std::to_array<std::pair<Hdf5Compression, std::string_view>>({
    {Hdf5Compression::kNone, "none"},
    {Hdf5Compression::kLzf, "lzf"},
    {Hdf5Compression::kDeflate, "deflate"},
});

}  // namespace

std::optional<Hdf5Compression> ParseHdf5Compression(std::string_view name) {
  for (const auto& [compression, its_name] : kNames) {
    if (its_name == name) return compression;
  }
  return std::nullopt;
}

std::string_view Hdf5CompressionName(Hdf5Compression compression) {
  for (const auto& [its, name] : kNames) {
    if (its == compression) return name;
  }
  // Reached only by a value with no row in the table, such as an enumerator added without its
  // name.
  return "none";
}

std::string Hdf5CompressionNamesText() {
  std::string text;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i > 0) text += i + 1 == kNames.size() ? " or " : ", ";
    text += kNames[i].second;
  }
  return text;
}

}  // namespace nkm::capture
