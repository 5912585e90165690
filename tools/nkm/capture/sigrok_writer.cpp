/*
 * Writes a capture as a sigrok session, a zip holding a version, a metadata text and numbered
 * chunks of samples. Append packs words into chunk_, and WriteChunk moves each full chunk to a
 * scratch file. Finish writes the remainder, builds the zip from the scratch file and, when the
 * target is a stream, copies the finished zip there from a temporary file. The first error stays
 * in error_ and stops the later steps. Finish runs once, from the caller or else from the
 * destructor, and nothing can be appended after it.
 */
#include "sigrok_writer.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "error_text.h"
#include "little_endian.h"
#include "mark_word.h"
#include "output_file.h"
#include "writer_base.h"

namespace nkm::capture {

namespace {

constexpr char kVersion[] = "2";
// Deflate's fastest level: the samples of slow lines pack well even so, and
// the zip is built at the end of the capture, where every second shows.
constexpr zip_uint32_t kDeflateLevel = 1;

std::string Named(const std::string& path) {
  return path == "-" ? std::string("standard output") : "'" + path + "'";
}

std::string Metadata(uint64_t rate) {
  // The libsigrok release whose session files this layout matches; its
  // readers take the key as information only.
  std::string text = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n";
  // There are 32 input lines and 2 marks, 34 bits in all, so a sample needs 5 bytes. Probes count
  // from 1 and inputs from 0: probe1 is in0 and probe32 is in31.
  text += "total probes=34\nsamplerate=" + std::to_string(rate) + "\ntotal analog=0\n";
  for (int line = 0; line < 32; ++line) {
    text += "probe" + std::to_string(line + 1) + "=in" + std::to_string(line) + "\n";
  }
  text += "probe33=start_mark\nprobe34=second_mark\nunitsize=5\n";
  return text;
}

// An unnamed file in `folder`, gone when it is closed; -1 and errno on failure.
int OpenScratchFile(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // These two errors mean that the file system or the kernel has no O_TMPFILE, and a named file is
  // tried instead. Other errors, such as a missing folder, would fail there too and are returned.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string name = (folder / ".nkm-capture-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  // The name goes at once, but the data stay until the descriptor is closed, so nothing is left
  // behind even if the process is killed after this.
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// One logic-1-N entry: its bytes read from the scratch file when libzip
// builds the archive.
struct ChunkSource {
  // Borrowed from the SigrokWriter, which closes it; freeing a source leaves it open.
  int fd;
  SigrokWriter::Chunk chunk;
  // Counted from the start of the chunk, not of the scratch file.
  uint64_t position = 0;
  zip_error_t error;
};

zip_int64_t ReadChunk(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<ChunkSource*>(userdata);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      source->position = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Never past the chunk's end: with 12 bytes in the chunk and 10 already read, a request for
      // 8 gives 2, and the next gives 0, which libzip takes as the end.
      uint64_t wanted = std::min<uint64_t>(length, source->chunk.size - source->position);
      char* to = static_cast<char*>(data);
      uint64_t done = 0;
      while (done < wanted) {
        // The sources share one descriptor, so each read names its own offset and does not depend
        // on a common file position.
        ssize_t got = ::pread(source->fd, to + done, wanted - done,
                              static_cast<off_t>(source->chunk.offset + source->position + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          // An end of file inside a chunk sets no errno, so it is reported as EIO.
          zip_error_set(&source->error, ZIP_ER_READ, got < 0 ? errno : EIO);
          return -1;
        }
        done += static_cast<uint64_t>(got);
      }
      source->position += done;
      return static_cast<zip_int64_t>(done);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      stat->size = source->chunk.size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof *stat;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&source->error);
      // Once libzip has accepted the source it owns it, and this command is where it is released.
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

std::unique_ptr<SigrokWriter> SigrokWriter::Open(const std::string& path, const CaptureInfo& info,
                                                 std::string& error) {
  if (path.empty()) {
    error = "no capture file named";
    return nullptr;
  }
  // The metadata hold a whole number of samples per second: 0.5 still rounds to 1, anything less
  // would give 0. Infinity and NaN have no whole number to round to.
  if (!std::isfinite(info.rate) || info.rate < 0.5) {
    error = "the sr format needs a stream rate of 1 word/s or more";
    return nullptr;
  }
  // Made now, so that a path that cannot be written is refused before the
  // capture starts rather than when it ends.
  std::unique_ptr<OutputFile> copy_to;
  struct stat status {};
  // A stream cannot be built as a zip in place, since libzip works on a named file and seeks in
  // it. The stream is opened here and held until the copy at the end.
  if (path == "-" || (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))) {
    copy_to = OutputFile::Open(path, error);
    if (copy_to == nullptr) return nullptr;
  } else {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = "cannot create capture file " + Named(path) + ": " + ErrorText(errno);
      return nullptr;
    }
    ::close(fd);
  }
  std::filesystem::path folder;
  std::string zip_path = path;
  if (copy_to != nullptr) {
    std::error_code failed;
    folder = std::filesystem::temp_directory_path(failed);
    std::string name = (folder / "nkm-capture-XXXXXX.sr").string();
    // The 3 is the length of the ".sr" suffix, which tells mkostemps where the replaceable X
    // characters end.
    int fd = failed ? -1 : ::mkostemps(name.data(), 3, O_CLOEXEC);
    if (fd < 0) {
      error = "cannot create a temporary file for capture file " + Named(path) + " in '" +
              folder.string() + "': " + ErrorText(failed ? failed.value() : errno);
      return nullptr;
    }
    ::close(fd);
    zip_path = name;
  } else {
    // The scratch file goes into the folder of the capture itself. A bare file name has an empty
    // parent path, which means the current folder.
    folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
  }
  int scratch = OpenScratchFile(folder);
  if (scratch < 0) {
    error = "cannot create the scratch file of capture file " + Named(path) + " in '" +
            folder.string() + "': " + ErrorText(errno);
    // Only the temporary zip is removed; in the other case zip_path is the user's own path.
    if (copy_to != nullptr) ::unlink(zip_path.c_str());
    return nullptr;
  }
  uint64_t rate = static_cast<uint64_t>(std::llround(info.rate));
  return std::unique_ptr<SigrokWriter>(
      new SigrokWriter(path, zip_path, std::move(copy_to), scratch,
                       Metadata(rate) + (info.trigger ? SigrokTriggerSection(*info.trigger) : "")));
}

SigrokWriter::SigrokWriter(std::string path, std::string zip_path,
                           std::unique_ptr<OutputFile> copy_to, int scratch_fd,
                           std::string metadata)
    : path_(std::move(path)),
      zip_path_(std::move(zip_path)),
      copy_to_(std::move(copy_to)),
      scratch_fd_(scratch_fd),
      metadata_(std::move(metadata)) {
  // Room for one whole chunk, the most the buffer holds, so that Append's resize does not
  // reallocate during the capture.
  chunk_.reserve(kChunkSamples * kSampleBytes);
}

SigrokWriter::~SigrokWriter() {
  Finish();
  if (scratch_fd_ >= 0) ::close(scratch_fd_);
}

bool SigrokWriter::Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  if (!error_.empty()) return false;
  if (finished_) {
    Fail("capture file appended to after it was finished");
    return false;
  }
  if (!SpansMatch(data, marks, error_)) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t used = chunk_.size();
    // Takes what still fits in this chunk: with room for 100 words and 250 given, the first pass
    // takes 100 and the rest go into the next chunk.
    std::size_t count = std::min(data.size() - done, kChunkSamples - used / kSampleBytes);
    chunk_.resize(used + count * kSampleBytes);
    char* to = chunk_.data() + used;
    for (std::size_t i = 0; i < count; ++i, to += kSampleBytes) {
      StoreLittleEndian32(to, data[done + i]);
      to[4] = static_cast<char>(MarkFlags(marks[done + i]));
    }
    done += count;
    // A full chunk is written out at once, so each pass of the loop begins with room for at least
    // one sample and moves forward.
    if (chunk_.size() == kChunkSamples * kSampleBytes && !WriteChunk()) return false;
  }
  return true;
}

bool SigrokWriter::WriteChunk() {
  const char* from = chunk_.data();
  std::size_t left = chunk_.size();
  uint64_t offset = scratch_size_;
  while (left > 0) {
    // A write may take only part of the bytes, so the loop goes on from where it stopped.
    ssize_t written = ::pwrite(scratch_fd_, from, left, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      Fail("cannot write the scratch file of capture file " + Named(path_) + ": " +
           ErrorText(errno));
      return false;
    }
    from += written;
    left -= static_cast<std::size_t>(written);
    offset += static_cast<uint64_t>(written);
  }
  // Recorded only when all its bytes are written. scratch_size_ is still the chunk's start here,
  // so it must be moved on after this line.
  chunks_.push_back({scratch_size_, chunk_.size()});
  scratch_size_ = offset;
  chunk_.clear();
  return true;
}

bool SigrokWriter::Finish() {
  if (finished_) return error_.empty();
  // Set before the work, so a failed finish is not tried again: later calls only repeat the
  // result.
  finished_ = true;
  // A capture of no words still names its logic data, which readers look for.
  if (error_.empty() && (!chunk_.empty() || chunks_.empty())) WriteChunk();
  // The scratch file must still be open here, because libzip reads the chunks from it while the
  // zip is built.
  if (error_.empty()) BuildZip();
  if (copy_to_ != nullptr) {
    if (error_.empty()) CopyZip();
    ::unlink(zip_path_.c_str());
  }
  ::close(scratch_fd_);
  scratch_fd_ = -1;
  return error_.empty();
}

bool SigrokWriter::BuildZip() {
  int code = 0;
  zip_t* archive = zip_open(zip_path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    Fail("cannot write capture file " + Named(path_) + ": " + ZipErrorText(code));
    return false;
  }
  // Adds one entry. zip_file_add takes over the source only when it succeeds, so after a failure
  // it is freed here. A null source counts as a failure, which lets callers pass a constructor's
  // result straight in.
  auto add = [&](const std::string& name, zip_source_t* source) {
    if (source == nullptr) return false;
    zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return false;
    }
    return zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                    kDeflateLevel) == 0;
  };
  // The final 0 tells libzip not to free these buffers. It reads them at zip_close, so metadata_
  // must stay unchanged until then.
  bool added = add("version", zip_source_buffer(archive, kVersion, sizeof kVersion - 1, 0)) &&
               add("metadata", zip_source_buffer(archive, metadata_.data(), metadata_.size(), 0));
  for (std::size_t i = 0; added && i < chunks_.size(); ++i) {
    auto* source = new ChunkSource;
    source->fd = scratch_fd_;
    source->chunk = chunks_[i];
    zip_error_init(&source->error);
    zip_source_t* zip_source = zip_source_function(archive, ReadChunk, source);
    // libzip did not take the ChunkSource, so it is deleted here; add then sees the null and ends
    // the loop.
    if (zip_source == nullptr) {
      zip_error_fini(&source->error);
      delete source;
    }
    // Entry numbers start at 1, so chunks_[0] becomes logic-1-1.
    added = add("logic-1-" + std::to_string(i + 1), zip_source);
  }
  // The chunks are read and compressed inside zip_close, so a scratch read error or a full disk
  // shows up here. A failed close leaves the archive open: its message is read first, then it is
  // discarded.
  if (!added || zip_close(archive) != 0) {
    Fail("cannot write capture file " + Named(path_) + ": " + zip_strerror(archive));
    zip_discard(archive);
    return false;
  }
  return true;
}

bool SigrokWriter::CopyZip() {
  int in = ::open(zip_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    Fail("cannot read the temporary file of capture file " + Named(path_) + ": " +
         ErrorText(errno));
    return false;
  }
  std::vector<char> buffer(OutputFile::kBufferSize);
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Fail("cannot read the temporary file of capture file " + Named(path_) + ": " +
           ErrorText(errno));
      break;
    }
    if (got == 0 || !copy_to_->Write(buffer.data(), static_cast<std::size_t>(got))) break;
  }
  ::close(in);
  // Closing writes out what is still buffered, so a write error may appear only now.
  if (!copy_to_->Close()) Fail(copy_to_->Error());
  return error_.empty();
}

void SigrokWriter::Fail(const std::string& message) {
  // The first error is kept, as later ones tend to follow from it.
  if (error_.empty()) error_ = message;
}

}  // namespace nkm::capture
