// Where the libraries look for the crate server, in words for an error: the
// libraries answer a failed open with a code alone, and "the crate server
// cannot be reached" says neither where nor on which of a name's addresses.
#pragma once

#include <string>

namespace nkm::tool {

// "127.0.0.1:7707", "[::1]:7966", or for a name "crate.lab:7707 (10.1.0.5,
// fd00:1::5)": NKM_SERVER_ADDRESS and NKM_SERVER_PORT as the libraries read
// them (nkm's --address and --port set them), and a name's addresses in the
// order the libraries try them. A name whose lookup does not end within a
// second is given without them.
std::string ServerAddressesText();

}  // namespace nkm::tool
