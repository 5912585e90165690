#include "lzf_filter.h"

#include <lzf.h>

#include <cstdlib>

namespace nkm::capture {

namespace {

// The parameters h5py's own filter keeps with a dataset: its filter's
// version, LZF's, and the bytes of a whole chunk, which its reader takes as
// the size to decompress into.
constexpr unsigned kFilterVersion = 4;
constexpr unsigned kLzfVersion = 0x0105;

herr_t SetLocal(hid_t create, hid_t type, hid_t /*space*/) {
  unsigned flags = 0;
  size_t count = 3;
  unsigned values[3] = {};
  if (H5Pget_filter_by_id2(create, kLzfFilter, &flags, &count, values, 0, nullptr, nullptr) < 0) {
    return -1;
  }
  hsize_t chunk[32];
  const int dimensions = H5Pget_chunk(create, 32, chunk);
  if (dimensions <= 0) return -1;
  hsize_t bytes = H5Tget_size(type);
  for (int i = 0; i < dimensions; ++i) bytes *= chunk[i];
  const unsigned parameters[3] = {kFilterVersion, kLzfVersion, static_cast<unsigned>(bytes)};
  return H5Pmodify_filter(create, kLzfFilter, flags, 3, parameters);
}

size_t Filter(unsigned flags, size_t count, const unsigned values[], size_t bytes,
              size_t* buffer_size, void** buffer) {
  if ((flags & H5Z_FLAG_REVERSE) == 0) {
    void* out = std::malloc(bytes);
    if (out == nullptr) return 0;
    // Only output smaller than its input: a chunk LZF cannot shrink fails
    // here and HDF5 stores it as it is (the filter is optional).
    const unsigned size =
        lzf_compress(*buffer, static_cast<unsigned>(bytes), out, static_cast<unsigned>(bytes) - 1);
    if (size == 0) {
      std::free(out);
      return 0;
    }
    std::free(*buffer);
    *buffer = out;
    *buffer_size = bytes;
    return size;
  }
  size_t out_size = count >= 3 && values[2] != 0 ? values[2] : *buffer_size;
  void* out = std::malloc(out_size);
  if (out == nullptr) return 0;
  const unsigned size =
      lzf_decompress(*buffer, static_cast<unsigned>(bytes), out, static_cast<unsigned>(out_size));
  if (size == 0) {
    std::free(out);
    return 0;
  }
  std::free(*buffer);
  *buffer = out;
  *buffer_size = out_size;
  return size;
}

const H5Z_class2_t kLzfClass = {
    H5Z_CLASS_T_VERS, kLzfFilter, 1, 1, "lzf", nullptr, SetLocal, Filter,
};

}  // namespace

bool EnsureLzfFilter() {
  if (H5Zfilter_avail(kLzfFilter) > 0) return true;
  return H5Zregister(&kLzfClass) >= 0;
}

}  // namespace nkm::capture
