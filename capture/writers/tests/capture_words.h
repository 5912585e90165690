// Known words to write through the writers and find again in what they wrote;
// outside_tools_test.py makes the same words to check what other programs read
// from nkm_capture_sample's files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture_writer.h"
#include "frames.h"

namespace nkm::capture::test {

// The format of the table's row of that name; a name that no row has
// stops the test program, whose every case would then be wrong.
inline Format FormatNamed(std::string_view name) {
  const std::optional<Format> format = ParseFormat(name);
  if (!format) std::abort();
  return *format;
}

inline CaptureInfo InfoAtRate(double rate) {
  CaptureInfo info;
  info.rate = rate;
  return info;
}

struct CaptureWords {
  std::vector<uint32_t> data;
  std::vector<uint32_t> marks;
};

// The time-mark word the module gives word `index` of a stream with that data
// word, flags as asked.
inline uint32_t MarkWord(uint64_t index, uint32_t data, bool start, bool second) {
  uint32_t counter = static_cast<uint32_t>(index) & 0xFFFFFu;
  uint32_t check = (data ^ (data >> 8) ^ (data >> 16) ^ (data >> 24) ^ counter) & 0xFFu;
  return counter | check << 20 | (start ? 0x40000000u : 0) | (second ? 0x80000000u : 0);
}

// "counter": data runs up by one; a start mark on every 1000th word from 0, a
// second mark on every 250th from 7.
// "slow": data runs up every 16th word, so most words repeat the one before.
// "random": xorshift32 data from seed 1, the marks' flags from its bits.
// "mixed": runs of kMixedRun words, counter and random in turn, so that an sr
// file at kMixedRun words/s has entries that deflate and entries that do not.
inline constexpr uint64_t kMixedRun = 65536;

inline CaptureWords MakeWords(const std::string& pattern, uint64_t count) {
  CaptureWords words;
  uint32_t state = 1;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t data = 0;
    bool start = false, second = false;
    const bool counting = pattern == "mixed" ? (i / kMixedRun) % 2 == 0 : pattern != "random";
    if (counting) {
      data = static_cast<uint32_t>(pattern == "slow" ? i / 16 : i);
      start = i % 1000 == 0;
      second = i % 250 == 7;
    } else {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      data = state;
      start = (state & 0x300u) == 0x300u;
      second = (state & 0xC00u) == 0xC00u;
    }
    words.data.push_back(data);
    words.marks.push_back(MarkWord(i, data, start, second));
  }
  return words;
}

// The samples an sr file holds for `count` words from `from`: the data word
// and the two mark flags, five bytes, least significant first.
inline std::string Samples(const CaptureWords& words, std::size_t from, std::size_t count) {
  std::string samples;
  for (std::size_t i = from; i < from + count; ++i) {
    for (int byte = 0; byte < 4; ++byte) samples += static_cast<char>(words.data[i] >> 8 * byte);
    samples += static_cast<char>(words.marks[i] >> 30);
  }
  return samples;
}

// Module `module`'s words of a capture of modules in step: the "random"
// words with every byte of the data xor'ed with module + 1, so that no two
// modules share a word, and the flags from the data's own bits (the start
// mark bit `module`, the second mark bit module + 8), so that they differ
// between modules too.
inline CaptureWords ModuleWords(std::size_t module, uint64_t count) {
  CaptureWords words = MakeWords("random", count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t data = words.data[i] ^ 0x01010101u * static_cast<uint32_t>(module + 1);
    words.data[i] = data;
    words.marks[i] = MarkWord(i, data, (data >> module) & 1, (data >> (module + 8)) & 1);
  }
  return words;
}

// The words of `modules` modules in step, each module's in a buffer of its
// own at a stride longer than its words, as a session receives them.
struct WordsInStep {
  WordsInStep(std::size_t modules, uint64_t count) : size(count), stride(count + 3) {
    data.resize(modules * stride);
    marks.resize(modules * stride);
    for (std::size_t m = 0; m < modules; ++m) {
      each.push_back(ModuleWords(m, count));
      std::copy(each[m].data.begin(), each[m].data.end(), data.begin() + m * stride);
      std::copy(each[m].marks.begin(), each[m].marks.end(), marks.begin() + m * stride);
    }
  }
  Frames frames() const { return Frames(data.data(), marks.data(), size, each.size(), stride); }

  std::vector<CaptureWords> each;  // module by module
  std::vector<uint32_t> data, marks;
  std::size_t size, stride;
};

// Writes the frames in appends of `piece` words, then finishes the file.
inline bool WriteInPieces(CaptureWriter& writer, const Frames& frames, std::size_t piece) {
  for (std::size_t at = 0; at < frames.size(); at += piece) {
    if (!writer.Append(frames.subspan(at, std::min(piece, frames.size() - at)))) return false;
  }
  return writer.Finish();
}

// Writes the words in appends of `piece` words (the last one shorter), then
// finishes the file.
inline bool WriteInPieces(CaptureWriter& writer, const CaptureWords& words, std::size_t piece) {
  for (std::size_t at = 0; at < words.data.size(); at += piece) {
    std::size_t count = std::min(piece, words.data.size() - at);
    if (!writer.Append(std::span(words.data).subspan(at, count),
                       std::span(words.marks).subspan(at, count))) {
      return false;
    }
  }
  return writer.Finish();
}

}  // namespace nkm::capture::test
