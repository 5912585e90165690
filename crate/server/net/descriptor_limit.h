// The process's limit on open descriptors, which bounds how many clients the
// server can hold at once.
#pragma once

#include <cstdint>

namespace nkm::server {

struct DescriptorLimit {
  uint64_t before = 0;  // the soft limit the server was started with
  uint64_t now = 0;     // the soft limit in force
};

// Raises the soft limit to the hard one: the common soft default of 1024 is
// far below what a server of many clients needs, and the hard limit is what
// the administrator allows.
DescriptorLimit RaiseDescriptorLimit();

}  // namespace nkm::server
