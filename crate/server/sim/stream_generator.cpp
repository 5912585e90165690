#include "sim/stream_generator.h"

#include <algorithm>
#include <cstring>

#include "nkm/wire/le.h"
#include "nkm/wire/stream_word.h"

namespace nkm::server {

void StreamGenerator::Start(const PortPattern& pattern) {
  pattern_ = pattern;
  generated_ = 0;
  pending_flags_ = 0;
  faults_.clear();
}

uint32_t StreamGenerator::Generate(uint32_t count, uint8_t* data, uint8_t* marks) {
  count = std::min(count, wire::kMaxStreamBlockWords);
  const uint64_t first = generated_;
  for (uint32_t done = 0; done < count; done += kChunkWords) {
    const uint32_t n = std::min(kChunkWords, count - done);
    FillPattern(pattern_, first + done, std::span(chunk_.data(), n));
    const uint32_t* words = chunk_.data();
    uint8_t* out = marks + 4 * std::size_t{done};
    const auto counter = static_cast<uint32_t>(first + done);
    for (uint32_t i = 0; i < n; ++i) {
      wire::StoreLe32(out + 4 * std::size_t{i}, wire::MakeMarkWord(words[i], counter + i, 0));
    }
    std::memcpy(data + 4 * std::size_t{done}, words, 4 * std::size_t{n});
  }
  if (pending_flags_ != 0 && count > 0) {
    wire::StoreLe32(marks, wire::LoadLe32(marks) | pending_flags_);
    pending_flags_ = 0;
  }
  generated_ += count;
  uint32_t sent = count;
  if (!faults_.empty()) ApplyFaults(first, count, data, marks, sent);
  return sent;
}

void StreamGenerator::ApplyFaults(uint64_t first, uint32_t count, uint8_t* data, uint8_t* marks,
                                  uint32_t& sent) {
  const auto in_block = [&](const ArmedFault& f) {
    return f.word >= first && f.word < first + count;
  };
  // Corruptions first, at their places in the whole block; then the drops from
  // the back, so the places of the earlier ones stay where they are.
  for (const ArmedFault& f : faults_) {
    if (f.fault != WordFault::kCorrupt || !in_block(f)) continue;
    uint8_t* word = data + 4 * (f.word - first);
    wire::StoreLe32(word, wire::LoadLe32(word) ^ 1u);
  }
  std::vector<uint32_t> drops;
  for (const ArmedFault& f : faults_) {
    if (f.fault == WordFault::kDrop && in_block(f))
      drops.push_back(static_cast<uint32_t>(f.word - first));
  }
  std::sort(drops.begin(), drops.end(), std::greater<>());
  for (uint32_t at : drops) {
    const std::size_t tail = 4 * std::size_t{sent - at - 1};
    std::memmove(data + 4 * std::size_t{at}, data + 4 * std::size_t{at + 1}, tail);
    std::memmove(marks + 4 * std::size_t{at}, marks + 4 * std::size_t{at + 1}, tail);
    --sent;
  }
  std::erase_if(faults_, in_block);
}

void StreamGenerator::Skip(uint64_t count) {
  generated_ += count;
  std::erase_if(faults_, [this](const ArmedFault& f) { return f.word < generated_; });
}

void StreamGenerator::Arm(WordFault fault, uint64_t after) {
  faults_.push_back({fault, generated_ + after});
}

}  // namespace nkm::server
