// The check of --address. The libraries take an address only from
// NKM_SERVER_ADDRESS and refuse a malformed one at the open, as a bad setting
// (exit code 3, naming the variable); nkm sets the variable from the option,
// so it refuses what the libraries would refuse first, as a usage error of the
// option. The forms are those nkmapi.h gives for the variable.
#pragma once

#include <CLI/CLI.hpp>

namespace nkm::tool {

// A dotted IPv4 address, an IPv6 address bare or in brackets, or a host name.
CLI::Validator ServerAddress();

}  // namespace nkm::tool
