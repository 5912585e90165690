// `h5`: an HDF5 file (libhdf5, the latest file format) that other programs
// read while it is still being written. One module's words are the datasets
// /data and /marks (uint32, chunked, growing as the stream comes) and
// /second_marks (uint64, the word positions of the marks' second flags);
// modules recorded in step are a group each, /s3/data, /s3/marks, ... The
// attributes say the rate, the crate's serial, the slot(s), the libraries'
// versions, the compression and a triggered window's trigger word.
//
// Once the datasets are made the file goes over to single-writer/
// multiple-reader (SWMR) writing: each Append extends and writes the
// datasets, and the file is flushed at least every kFlushSeconds, so that a
// reader opening it with SWMR sees words well under a second old, and a
// file cut short by a kill opens with every word flushed before it.
#pragma once

#include <hdf5.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_writer.h"

namespace nkm::capture {

class Hdf5Writer final : public CaptureWriter {
 public:
  // Its row's open_writer (capture_writer.h): null, and a one-line reason in
  // `error`, when the file cannot be made (standard output, which cannot
  // seek, is refused).
  static std::unique_ptr<CaptureWriter> Open(const std::string& path, const CaptureInfo& info,
                                             std::string& error);
  ~Hdf5Writer() override;
  Hdf5Writer(const Hdf5Writer&) = delete;
  Hdf5Writer& operator=(const Hdf5Writer&) = delete;

  using CaptureWriter::Append;
  bool Append(const Frames& frames) override;
  bool Finish() override;
  const std::string& Error() const override { return error_; }

  // Words a chunk of data or marks (1 MiB), and positions a chunk of
  // second_marks.
  static constexpr hsize_t kChunkWords = 1 << 18;
  static constexpr hsize_t kSecondMarksChunk = 1 << 10;
  static constexpr double kFlushSeconds = 0.1;

 private:
  struct Module {
    hid_t group = H5I_INVALID_HID;
    hid_t data = H5I_INVALID_HID;
    hid_t marks = H5I_INVALID_HID;
    hid_t second_marks = H5I_INVALID_HID;
    uint64_t second_marks_written = 0;
  };

  Hdf5Writer(hid_t file, const std::string& path, std::size_t modules);
  bool MakeModules(const CaptureInfo& info);
  bool WriteAttributes(const CaptureInfo& info);
  bool AppendModule(Module& module, const Frames& frames, std::size_t m);
  bool Flush();
  void CloseAll();
  // Sets the error once, naming the file and what failed; returns false.
  bool Fail(const std::string& what);

  hid_t file_;
  std::string path_;
  std::string name_;  // how messages name the file
  std::vector<Module> modules_;
  hid_t data_create_ = H5I_INVALID_HID;  // the creation properties of data and marks
  uint64_t words_ = 0;
  std::vector<uint64_t> positions_;  // a scratch for one Append's second marks
  std::chrono::steady_clock::time_point last_flush_;
  bool finished_ = false;
  std::string error_;
};

}  // namespace nkm::capture
