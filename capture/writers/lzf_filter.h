// The LZF filter of HDF5 files as h5py writes and reads it (filter 32000):
// each chunk liblzf's output as it is, or stored as it came where LZF would
// not shrink it. Debian's plugin for it leaves liblzf unlinked, so it does
// not load; the h5 writer registers this one in the process instead.
#pragma once

#include <hdf5.h>

namespace nkm::capture {

inline constexpr H5Z_filter_t kLzfFilter = 32000;

// Registers the filter unless one is there already (a plugin that loads, or
// another library's); false when neither is.
bool EnsureLzfFilter();

}  // namespace nkm::capture
