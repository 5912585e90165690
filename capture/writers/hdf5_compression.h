// The compressions an hdf5 capture's words may be stored with, by name, for
// the capture library's setting and nkm stream's --compression.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nkm::capture {

enum class Hdf5Compression { kNone, kLzf, kDeflate };

// The compression of a capture that names none.
inline constexpr Hdf5Compression kDefaultHdf5Compression = Hdf5Compression::kNone;

// "none", "lzf" or "deflate"; any other name gives nothing.
std::optional<Hdf5Compression> ParseHdf5Compression(std::string_view name);
std::string_view Hdf5CompressionName(Hdf5Compression compression);
// "none, lzf or deflate", for the message that refuses another name.
std::string Hdf5CompressionNamesText();

}  // namespace nkm::capture
