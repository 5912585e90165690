#include "hdf5_writer.h"

#include <nkm7api.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error_text.h"
#include "hdf5_compression.h"
#include "lzf_filter.h"
#include "writer_base.h"

namespace nkm::capture {

namespace {

// The words of a chunk at `rate`: about a quarter second's, a power of two
// from 4096 to kChunkWords, so that a slow stream's flushes rewrite small
// chunks (a compressed chunk is stored anew at each) and a fast one's stay
// large.
hsize_t ChunkWordsAt(double rate) {
  hsize_t words = 4096;
  while (words < Hdf5Writer::kChunkWords && static_cast<double>(words) < rate / 4) words *= 2;
  return words;
}

// One HDF5 object, closed with its own close function when it goes.
class Handle {
 public:
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Handle() {
    if (id_ >= 0) close_(id_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  hid_t get() const { return id_; }
  bool ok() const { return id_ >= 0; }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

bool WriteAttribute(hid_t object, const char* name, hid_t type, const void* value,
                    hsize_t count = 0) {
  const Handle space(count == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &count, nullptr),
                     H5Sclose);
  if (!space.ok()) return false;
  const Handle attribute(H5Acreate2(object, name, type, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                         H5Aclose);
  return attribute.ok() && H5Awrite(attribute.get(), type, value) >= 0;
}

bool WriteText(hid_t object, const char* name, const std::string& text) {
  const Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
  if (!type.ok() || H5Tset_size(type.get(), H5T_VARIABLE) < 0 ||
      H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) {
    return false;
  }
  const char* value = text.c_str();
  return WriteAttribute(object, name, type.get(), &value);
}

// A growing one-dimensional dataset of `type` in chunks of `chunk`.
hid_t MakeDataset(hid_t group, const char* name, hid_t type, hid_t create) {
  const hsize_t none = 0;
  const hsize_t unlimited = H5S_UNLIMITED;
  const Handle space(H5Screate_simple(1, &none, &unlimited), H5Sclose);
  if (!space.ok()) return H5I_INVALID_HID;
  // Room for the chunk being filled and the one after, so that a whole
  // chunk leaves the cache as soon as it is full.
  hsize_t chunk = 0;
  if (H5Pget_chunk(create, 1, &chunk) < 0) return H5I_INVALID_HID;
  const Handle access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  if (!access.ok() ||
      H5Pset_chunk_cache(access.get(), 521, 2 * chunk * H5Tget_size(type), 1.0) < 0) {
    return H5I_INVALID_HID;
  }
  return H5Dcreate2(group, name, type, space.get(), H5P_DEFAULT, create, access.get());
}

hid_t ChunkedCreation(hsize_t chunk, Hdf5Compression compression) {
  const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
  if (create < 0) return create;
  bool ok = H5Pset_chunk(create, 1, &chunk) >= 0;
  if (ok && compression == Hdf5Compression::kDeflate) {
    ok = H5Pset_shuffle(create) >= 0 && H5Pset_deflate(create, 1) >= 0;
  } else if (ok && compression == Hdf5Compression::kLzf) {
    // Shuffled first, as for deflate: the bytes of a slowly changing word
    // then run on, which LZF finds where it would find nothing in the words.
    ok = EnsureLzfFilter() && H5Pset_shuffle(create) >= 0 &&
         H5Pset_filter(create, kLzfFilter, H5Z_FLAG_OPTIONAL, 0, nullptr) >= 0;
  }
  if (!ok) {
    H5Pclose(create);
    return H5I_INVALID_HID;
  }
  return create;
}

// Extends `dataset` to `from + count` elements and writes `count` of them.
bool AppendTo(hid_t dataset, hid_t memory_type, uint64_t from, const void* values, hsize_t count) {
  if (count == 0) return true;
  const hsize_t size = from + count;
  if (H5Dset_extent(dataset, &size) < 0) return false;
  const Handle file_space(H5Dget_space(dataset), H5Sclose);
  const hsize_t start = from;
  if (!file_space.ok() ||
      H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) < 0) {
    return false;
  }
  const Handle memory_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
  return memory_space.ok() && H5Dwrite(dataset, memory_type, memory_space.get(), file_space.get(),
                                       H5P_DEFAULT, values) >= 0;
}

std::string Named(const std::string& path) {
  return "'" + path + "'";
}

// Why the call before failed: the system's reason when a file operation
// set one, else HDF5's own.
std::string Reason() {
  return errno != 0 ? ErrorText(errno) : std::string("the HDF5 library failed");
}

// After a failed write the superblock may already claim space that never
// reached the file, and HDF5 refuses a file shorter than its superblock's
// end-of-file address. Extending it to that address (a hole, which takes no
// disk space) lets it open with every word flushed before the failure. The
// address of a superblock of version 2 or 3 (the latest format's) is at byte
// 28: signature 8, version, offset and length sizes, flags, base address 8,
// extension address 8.
void LengthenToSuperblockEnd(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  unsigned char head[36] = {};
  struct stat file {};
  if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && head[8] >= 2 &&
      head[9] == 8 && ::fstat(fd, &file) == 0) {
    uint64_t end = 0;
    for (int byte = 7; byte >= 0; --byte) end = end << 8 | head[28 + byte];
    if (end > static_cast<uint64_t>(file.st_size)) {
      (void)!::ftruncate(fd, static_cast<off_t>(end));
    }
  }
  ::close(fd);
}

}  // namespace

std::unique_ptr<CaptureWriter> Hdf5Writer::Open(const std::string& path, const CaptureInfo& info,
                                                std::string& error) {
  if (path.empty()) {
    error = "no capture file named";
    return nullptr;
  }
  if (path == "-") {
    error = "an h5 capture file cannot go to standard output: name a file";
    return nullptr;
  }
  // HDF5 seeks in its file and reads it back: a device or a FIFO will not do.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    error = "the h5 capture file " + Named(path) + " is not a plain file: HDF5 needs one";
    return nullptr;
  }
  // HDF5 keeps a file whose close failed (a full disk) open, and at the
  // process's exit its cleanup closes it again and crashes: the files are
  // closed here, so the library is left to the process's end. Only before
  // HDF5's first use, where a program of its own may have started it.
  static const bool kNoCleanupAtExit = H5dont_atexit() >= 0;
  (void)kNoCleanupAtExit;
  std::unique_ptr<Hdf5Writer> writer;
  H5E_BEGIN_TRY {
    const Handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    // SWMR needs the latest file format.
    if (access.ok() &&
        H5Pset_libver_bounds(access.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) >= 0) {
      errno = 0;
      const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get());
      if (file < 0) {
        error = "cannot create capture file " + Named(path) + ": " + Reason();
      } else {
        writer.reset(new Hdf5Writer(file, path, ModuleCount(info)));
      }
    } else {
      error = "cannot create capture file " + Named(path) + ": the HDF5 library failed";
    }
    if (writer) {
      errno = 0;
      if (!writer->MakeModules(info) || !writer->WriteAttributes(info) ||
          H5Fstart_swmr_write(writer->file_) < 0) {
        writer->Fail("cannot create");
        error = writer->error_;
        writer.reset();
      }
    }
  }
  H5E_END_TRY;
  return writer;
}

Hdf5Writer::Hdf5Writer(hid_t file, const std::string& path, std::size_t modules)
    : file_(file), path_(path), name_(Named(path)), modules_(modules) {}

Hdf5Writer::~Hdf5Writer() {
  if (!finished_) {
    H5E_BEGIN_TRY {
      CloseAll();
    }
    H5E_END_TRY;
  }
}

bool Hdf5Writer::MakeModules(const CaptureInfo& info) {
  const Hdf5Compression compression = info.compression;
  data_create_ = ChunkedCreation(ChunkWordsAt(info.rate), compression);
  const Handle positions_create(ChunkedCreation(kSecondMarksChunk, Hdf5Compression::kNone),
                                H5Pclose);
  if (data_create_ < 0 || !positions_create.ok()) return false;
  for (std::size_t m = 0; m < modules_.size(); ++m) {
    Module& module = modules_[m];
    if (info.slots.empty()) {
      module.group = H5Gopen2(file_, "/", H5P_DEFAULT);
    } else {
      const std::string group = "s" + std::to_string(info.slots[m]);
      module.group = H5Gcreate2(file_, group.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    }
    if (module.group < 0) return false;
    module.data = MakeDataset(module.group, "data", H5T_STD_U32LE, data_create_);
    module.marks = MakeDataset(module.group, "marks", H5T_STD_U32LE, data_create_);
    module.second_marks =
        MakeDataset(module.group, "second_marks", H5T_STD_U64LE, positions_create.get());
    if (module.data < 0 || module.marks < 0 || module.second_marks < 0) return false;
    if (!info.slots.empty()) {
      const int slot = info.slots[m];
      if (!WriteAttribute(module.group, "slot", H5T_NATIVE_INT, &slot)) return false;
    }
  }
  return true;
}

bool Hdf5Writer::WriteAttributes(const CaptureInfo& info) {
  const hid_t root = modules_.front().group;
  const hid_t file_root = info.slots.empty() ? root : H5Gopen2(file_, "/", H5P_DEFAULT);
  if (file_root < 0) return false;
  const Handle own_root(info.slots.empty() ? H5I_INVALID_HID : file_root, H5Gclose);
  bool ok = WriteAttribute(file_root, "rate", H5T_NATIVE_DOUBLE, &info.rate) &&
            WriteText(file_root, "crate_serial", info.crate_serial) &&
            WriteText(file_root, "nkm7_version", NKM7_Version()) &&
            WriteText(file_root, "capture_version", NKM_CAPTURE_VERSION) &&
            WriteText(file_root, "compression", std::string(Hdf5CompressionName(info.compression)));
  if (ok && info.slots.empty()) {
    ok = WriteAttribute(file_root, "slot", H5T_NATIVE_INT, &info.slot);
  } else if (ok) {
    ok = WriteAttribute(file_root, "slots", H5T_NATIVE_INT, info.slots.data(), info.slots.size());
  }
  if (ok && info.trigger) {
    const TriggerNote& note = *info.trigger;
    ok = WriteText(file_root, "trigger", TriggerNoteText(note)) &&
         WriteText(file_root, "trigger_condition", note.condition) &&
         WriteAttribute(file_root, "trigger_word", H5T_NATIVE_UINT64, &note.index) &&
         WriteAttribute(file_root, "trigger_stream_word", H5T_NATIVE_UINT64, &note.stream_word);
  }
  return ok;
}

bool Hdf5Writer::Append(const Frames& frames) {
  if (!AppendAllowed(finished_, frames, modules_.size(), error_)) return false;
  bool ok = true;
  H5E_BEGIN_TRY {
    errno = 0;
    for (std::size_t m = 0; ok && m < modules_.size(); ++m) {
      ok = AppendModule(modules_[m], frames, m);
    }
    if (ok) {
      words_ += frames.size();
      const auto now = std::chrono::steady_clock::now();
      if (now - last_flush_ >= std::chrono::duration<double>(kFlushSeconds)) ok = Flush();
    } else {
      Fail("cannot write");
    }
  }
  H5E_END_TRY;
  return ok;
}

bool Hdf5Writer::AppendModule(Module& module, const Frames& frames, std::size_t m) {
  const std::span<const uint32_t> marks = frames.marks(m);
  positions_.clear();
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if ((marks[i] & NKM7_MARK_SECOND_FLAG) != 0) positions_.push_back(words_ + i);
  }
  const bool ok =
      AppendTo(module.data, H5T_NATIVE_UINT32, words_, frames.data(m).data(), frames.size()) &&
      AppendTo(module.marks, H5T_NATIVE_UINT32, words_, marks.data(), frames.size()) &&
      AppendTo(module.second_marks, H5T_NATIVE_UINT64, module.second_marks_written,
               positions_.data(), positions_.size());
  if (ok) module.second_marks_written += positions_.size();
  return ok;
}

bool Hdf5Writer::Flush() {
  last_flush_ = std::chrono::steady_clock::now();
  return H5Fflush(file_, H5F_SCOPE_LOCAL) >= 0 || Fail("cannot write");
}

bool Hdf5Writer::Finish() {
  if (finished_) {
    if (error_.empty()) error_ = "capture file finished twice";
    return false;
  }
  bool ok = error_.empty();
  H5E_BEGIN_TRY {
    errno = 0;
    if (ok) ok = Flush();
    finished_ = true;
    // Closing writes the file's last metadata: its failure is a write error too.
    errno = 0;
    CloseAll();
    if (file_ >= 0) {
      // A file that failed to close stays open in HDF5 (see Open).
      if (H5Fclose(file_) < 0 && ok) ok = Fail("cannot close");
      file_ = H5I_INVALID_HID;
    }
    if (!ok) LengthenToSuperblockEnd(path_);
  }
  H5E_END_TRY;
  return ok && error_.empty();
}

void Hdf5Writer::CloseAll() {
  for (Module& module : modules_) {
    for (hid_t* dataset : {&module.data, &module.marks, &module.second_marks}) {
      if (*dataset >= 0) H5Dclose(*dataset);
      *dataset = H5I_INVALID_HID;
    }
    if (module.group >= 0) H5Gclose(module.group);
    module.group = H5I_INVALID_HID;
  }
  if (data_create_ >= 0) H5Pclose(data_create_);
  data_create_ = H5I_INVALID_HID;
  if (finished_) return;
  if (file_ >= 0) H5Fclose(file_);
  file_ = H5I_INVALID_HID;
}

bool Hdf5Writer::Fail(const std::string& what) {
  if (error_.empty()) error_ = what + " capture file " + name_ + ": " + Reason();
  return false;
}

}  // namespace nkm::capture
