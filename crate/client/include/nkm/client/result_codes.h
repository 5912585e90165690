// Names and operator messages of the result codes of both libraries. A code
// means the same in both; each library names it with its own prefix.
#pragma once

#include <cstdint>

namespace nkm::client {

enum class Library { kNkmapi, kNkm7api };

// The codes the connection itself fails with, for the server's own tools,
// which take no public header; public_header_agreement.cpp holds them to it.
inline constexpr int32_t kResultConnect = -5;
inline constexpr int32_t kResultTimeout = -6;
inline constexpr int32_t kResultUnresolved = -15;

// "NKM_ERR_TIMEOUT" or "NKM7_ERR_TIMEOUT"; "NKM_UNKNOWN" / "NKM7_UNKNOWN" for a
// code the library does not define.
const char* ResultName(Library library, int32_t result);
const char* ResultMessage(Library library, int32_t result);

}  // namespace nkm::client
