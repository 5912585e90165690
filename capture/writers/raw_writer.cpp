#include "raw_writer.h"

#include <algorithm>

#include "little_endian.h"

namespace nkm::capture {

namespace {
constexpr std::size_t kWordBytes = 8;
}

std::unique_ptr<CaptureWriter> RawWriter::Open(const std::string& path, const CaptureInfo&,
                                               std::string& error) {
  std::unique_ptr<OutputFile> file = OutputFile::Open(path, error);
  if (file == nullptr) return nullptr;
  return std::make_unique<RawWriter>(std::move(file));
}

bool RawWriter::Append(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  if (!CheckAppend(data, marks)) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    char* to = file().Reserve(kWordBytes);
    if (to == nullptr) return TakeFileError();
    std::size_t count = std::min(data.size() - done, file().Available() / kWordBytes);
    for (std::size_t i = 0; i < count; ++i) {
      StoreLittleEndian32(to + i * kWordBytes, data[done + i]);
      StoreLittleEndian32(to + i * kWordBytes + 4, marks[done + i]);
    }
    file().Commit(count * kWordBytes);
    done += count;
  }
  return EndAppend();
}

}  // namespace nkm::capture
