#include "sim/stream_generator.h"

#include <algorithm>
#include <cstring>

#include "nkm/wire/le.h"
#include "nkm/wire/stream_word.h"

namespace nkm::server {

void StreamGenerator::Start(const PortPattern& pattern) {
  pattern_ = pattern;
  generated_ = 0;
  marks_.clear();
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
  while (!marks_.empty() && marks_.begin()->first < first + count) {
    const auto [word, flags] = *marks_.begin();
    uint8_t* mark = marks + 4 * std::size_t{word < first ? 0 : word - first};
    wire::StoreLe32(mark, wire::LoadLe32(mark) | flags);
    marks_.erase(marks_.begin());
  }
  generated_ += count;
  uint32_t sent = count;
  if (!faults_.empty() && faults_.begin()->first < generated_) {
    ApplyFaults(first, count, data, marks, sent);
  }
  return sent;
}

// Every fault left is at or after `first` (those before went with their
// words), so the block's faults are the front of the map, in word order. A
// corruption is made where its word stands; each dropped word closes a run of
// kept words, which moves down over the gaps before it.
void StreamGenerator::ApplyFaults(uint64_t first, uint32_t count, uint8_t* data, uint8_t* marks,
                                  uint32_t& sent) {
  const auto end = faults_.lower_bound(first + count);
  uint32_t kept = 0;  // words in place at the front
  uint32_t next = 0;  // the first word not yet kept or dropped
  const auto keep_until = [&](uint32_t stop) {
    if (kept != next) {
      const std::size_t bytes = 4 * std::size_t{stop - next};
      std::memmove(data + 4 * std::size_t{kept}, data + 4 * std::size_t{next}, bytes);
      std::memmove(marks + 4 * std::size_t{kept}, marks + 4 * std::size_t{next}, bytes);
    }
    kept += stop - next;
  };
  for (auto it = faults_.begin(); it != end; ++it) {
    const auto at = static_cast<uint32_t>(it->first - first);
    if (!it->second.drop) {
      uint8_t* word = data + 4 * std::size_t{at};
      if (it->second.glitch != 0) {
        // A glitch is what the input saw, so the word's check is made from it.
        const uint32_t glitched = wire::LoadLe32(word) ^ it->second.glitch;
        uint8_t* mark = marks + 4 * std::size_t{at};
        wire::StoreLe32(word, glitched);
        wire::StoreLe32(mark, wire::MakeMarkWord(glitched, static_cast<uint32_t>(it->first),
                                                 wire::LoadLe32(mark)));
      }
      if (it->second.corrupt) wire::StoreLe32(word, wire::LoadLe32(word) ^ 1u);
      continue;
    }
    keep_until(at);
    next = at + 1;
  }
  keep_until(count);
  sent = kept;
  faults_.erase(faults_.begin(), end);
}

void StreamGenerator::Skip(uint64_t count) {
  generated_ += count;
  faults_.erase(faults_.begin(), faults_.lower_bound(generated_));
  marks_.erase(marks_.begin(), marks_.lower_bound(generated_));
}

bool StreamGenerator::MarkAt(uint64_t word, uint32_t flag) {
  word = std::max(word, generated_);
  if (const auto it = marks_.find(word); it != marks_.end()) {
    it->second |= flag;
    return true;
  }
  if (marks_.size() >= kMaxPendingMarks) return false;
  marks_.emplace(word, flag);
  return true;
}

uint64_t StreamGenerator::NextDrop() const {
  for (const auto& [word, faults] : faults_) {
    if (faults.drop) return word;
  }
  return UINT64_MAX;
}

void StreamGenerator::Arm(WordFault fault, uint64_t after, unsigned line) {
  WordFaults& word = faults_[generated_ + after];
  switch (fault) {
    case WordFault::kDrop:
      word.drop = true;
      break;
    case WordFault::kCorrupt:
      word.corrupt = true;
      break;
    case WordFault::kGlitch:
      word.glitch |= uint32_t{1} << (line & 31u);
      break;
  }
}

}  // namespace nkm::server
