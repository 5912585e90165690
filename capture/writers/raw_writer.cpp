#include "raw_writer.h"

#include <algorithm>

#include "little_endian.h"
#include "output_target.h"
#include "raw_module_files.h"

namespace nkm::capture {

namespace {
constexpr std::size_t kWordBytes = 8;
}

std::unique_ptr<CaptureWriter> RawWriter::Open(const std::string& path, const CaptureInfo& info,
                                               std::string& error) {
  // Modules in step go to files of their own, one stream to the frames.
  if (info.slots.size() > 1 && !IsStreamOrDevice(path)) {
    return RawModuleFiles::Open(path, info, error);
  }
  std::unique_ptr<OutputFile> file = OutputFile::Open(path, error);
  if (file == nullptr) return nullptr;
  return std::make_unique<RawWriter>(std::move(file), ModuleCount(info));
}

bool RawWriter::Append(const Frames& frames) {
  if (!CheckAppend(frames)) return false;
  // Whole frames only go into the buffer, so that the file grows by whole
  // frames and a reader never sees one module's word without the others'.
  const std::size_t frame_bytes = modules() * kWordBytes;
  std::size_t done = 0;
  while (done < frames.size()) {
    char* to = file().Reserve(frame_bytes);
    if (to == nullptr) return TakeFileError();
    const std::size_t count = std::min(frames.size() - done, file().Available() / frame_bytes);
    for (std::size_t m = 0; m < modules(); ++m) {
      const uint32_t* data = frames.data(m).data() + done;
      const uint32_t* marks = frames.marks(m).data() + done;
      char* word = to + m * kWordBytes;
      for (std::size_t i = 0; i < count; ++i, word += frame_bytes) {
        StoreLittleEndian32(word, data[i]);
        StoreLittleEndian32(word + 4, marks[i]);
      }
    }
    file().Commit(count * frame_bytes);
    done += count;
  }
  return EndAppend();
}

}  // namespace nkm::capture
