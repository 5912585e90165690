#include "sim/stream_generator.h"

#include <algorithm>
#include <cstring>

#include "nkm/wire/stream_word.h"

namespace nkm::server {

void StreamGenerator::Start(const PortPattern& pattern) {
  // Allocated on the first stream, so connections that never stream cost little.
  data_.resize(wire::kMaxStreamBlockWords);
  marks_.resize(wire::kMaxStreamBlockWords);
  pattern_ = pattern;
  generated_ = 0;
  pending_flags_ = 0;
  faults_.clear();
}

uint32_t StreamGenerator::Generate(uint32_t count) {
  count = std::min(count, static_cast<uint32_t>(data_.size()));
  const uint64_t first = generated_;
  FillPattern(pattern_, first, std::span(data_.data(), count));

  const uint32_t* data = data_.data();
  uint32_t* marks = marks_.data();
  const auto counter0 = static_cast<uint32_t>(first);
  for (uint32_t i = 0; i < count; ++i) {
    marks[i] = wire::MakeMarkWord(data[i], counter0 + i, 0);
  }
  if (pending_flags_ != 0 && count > 0) {
    marks[0] |= pending_flags_;
    pending_flags_ = 0;
  }
  generated_ += count;

  uint32_t sent = count;
  // Corruptions first, at their places in the whole block, then the drops from
  // the back so earlier positions stay where they are.
  std::sort(faults_.begin(), faults_.end(),
            [](const ArmedFault& a, const ArmedFault& b) { return a.word > b.word; });
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->word < first || it->word >= generated_) {
      ++it;
      continue;
    }
    const auto at = static_cast<uint32_t>(it->word - first);
    if (it->fault == WordFault::kCorrupt) data_[at] ^= 1u;
    it = it->fault == WordFault::kCorrupt ? faults_.erase(it) : it + 1;
  }
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->word < first || it->word >= generated_) {
      ++it;
      continue;
    }
    const auto at = static_cast<uint32_t>(it->word - first);
    std::memmove(&data_[at], &data_[at + 1], (sent - at - 1) * sizeof(uint32_t));
    std::memmove(&marks_[at], &marks_[at + 1], (sent - at - 1) * sizeof(uint32_t));
    --sent;
    it = faults_.erase(it);
  }
  return sent;
}

void StreamGenerator::Skip(uint64_t count) {
  generated_ += count;
  std::erase_if(faults_, [this](const ArmedFault& f) { return f.word < generated_; });
}

void StreamGenerator::Arm(WordFault fault, uint64_t after) {
  faults_.push_back({fault, generated_ + after});
}

}  // namespace nkm::server
