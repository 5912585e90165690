// An h5 capture read back through the HDF5 C API: each module's words, its
// second marks' positions and the file's attributes.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nkm::capture::test {

template <typename T>
std::vector<T> ReadH5Dataset(hid_t file, const std::string& name, hid_t type) {
  std::vector<T> values;
  const hid_t dataset = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
  if (dataset < 0) return values;
  const hid_t space = H5Dget_space(dataset);
  hsize_t size = 0;
  H5Sget_simple_extent_dims(space, &size, nullptr);
  values.resize(size);
  if (size > 0 && H5Dread(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0) {
    values.clear();
  }
  H5Sclose(space);
  H5Dclose(dataset);
  return values;
}

struct H5Module {
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;
  std::vector<uint64_t> second_marks;
};

// The modules of the file at `path`: at the root for `slots` empty, else a
// group each. Nothing when the file does not open. With `as_swmr_reader`,
// opened as a reader while it is written is: such a reader takes a file
// whose writer stopped short of its end (a full disk, a kill).
inline std::vector<H5Module> ReadH5(const std::string& path, const std::vector<int>& slots,
                                    bool as_swmr_reader = false) {
  std::vector<H5Module> modules;
  const hid_t file =
      H5Fopen(path.c_str(), H5F_ACC_RDONLY | (as_swmr_reader ? H5F_ACC_SWMR_READ : 0), H5P_DEFAULT);
  if (file < 0) return modules;
  const std::vector<int> each = slots.empty() ? std::vector<int>{0} : slots;
  for (int slot : each) {
    const std::string group = slots.empty() ? "/" : "/s" + std::to_string(slot) + "/";
    modules.push_back({ReadH5Dataset<uint32_t>(file, group + "data", H5T_NATIVE_UINT32),
                       ReadH5Dataset<uint32_t>(file, group + "marks", H5T_NATIVE_UINT32),
                       ReadH5Dataset<uint64_t>(file, group + "second_marks", H5T_NATIVE_UINT64)});
  }
  H5Fclose(file);
  return modules;
}

// A text attribute of the file's root ("" when it has none).
inline std::string H5Text(const std::string& path, const char* name) {
  std::string text;
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (file < 0) return text;
  const hid_t attribute = H5Aopen(file, name, H5P_DEFAULT);
  if (attribute >= 0) {
    const hid_t type = H5Aget_type(attribute);
    char* value = nullptr;
    if (H5Aread(attribute, type, &value) >= 0 && value != nullptr) {
      text = value;
      H5free_memory(value);
    }
    H5Tclose(type);
    H5Aclose(attribute);
  }
  H5Fclose(file);
  return text;
}

}  // namespace nkm::capture::test
