// The words of one stream: each data word from the port pattern and its
// time-mark word (check counter, check byte, mark flags), built a block at a
// time into buffers that live as long as the generator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

#include "nkm/wire/messages.h"
#include "sim/port_pattern.h"

namespace nkm::server {

enum class WordFault : uint8_t {
  kDrop,     // the word is generated but never sent: its counter value is missing
  kCorrupt,  // one bit of the data word is flipped after its check byte was made
  kGlitch,   // one line of the data word is flipped before its check byte is made
};

class StreamGenerator {
 public:
  // A new stream: counter 0, pattern from index 0, no pending marks or faults.
  void Start(const PortPattern& pattern);

  // Generates the next `count` words (1 to kMaxStreamBlockWords) straight into
  // a stream block's two halves: little-endian data words at `data`, their
  // time-mark words at `marks`, `count` words of room each. Returns how many
  // are sent: count, or fewer when a dropped word fell in the block (the sent
  // words then stand first in both halves).
  uint32_t Generate(uint32_t count, uint8_t* data, uint8_t* marks);

  // Words that were due but are not sent (a client that does not keep up): the
  // counter moves on over them so the receiver's data check sees the gap.
  void Skip(uint64_t count);

  // The word at that stream position carries the flag (wire::kMarkStartFlag
  // or wire::kMarkSecondFlag) once generated; a position already generated
  // puts it on the next word. False when kMaxPendingMarks other positions
  // wait already: the mark is lost. A mark on a dropped or skipped word goes
  // with it, as on a link that loses the word.
  bool MarkAt(uint64_t word, uint32_t flag);
  // Marks wait here only while their word is ahead of the stream (a skewed
  // module, a stall, a mark of the instant the next word is made), so a
  // handful is the usual; the bound keeps a client that injects marks into a
  // far skew from growing the server.
  static constexpr std::size_t kMaxPendingMarks = 1024;

  // The fault hits the word `after` words from now (0: the next one); a
  // glitch flips line `line` (0 to 31). Faults armed on one word add nothing
  // to each other: it is dropped, or corrupted, once, and each line glitched
  // is flipped once.
  void Arm(WordFault fault, uint64_t after, unsigned line = 0);
  void ClearFaults() { faults_.clear(); }

  uint64_t generated() const { return generated_; }
  // The position of the next word armed to be dropped, UINT64_MAX when none is.
  uint64_t NextDrop() const;

 private:
  struct WordFaults {
    bool drop = false;
    bool corrupt = false;
    uint32_t glitch = 0;  // the lines flipped
  };
  // Words are made a cache-sized chunk at a time, so the pattern's words are
  // still in L1 when their mark words are built and stored.
  static constexpr uint32_t kChunkWords = 2048;

  void ApplyFaults(uint64_t first, uint32_t count, uint8_t* data, uint8_t* marks, uint32_t& sent);

  PortPattern pattern_;
  uint64_t generated_ = 0;
  std::map<uint64_t, uint32_t> marks_;  // flags by the position they fall on
  // By word: a block's own faults stand at the front, so a block costs the
  // same however many are armed further on.
  std::map<uint64_t, WordFaults> faults_;
  std::array<uint32_t, kChunkWords> chunk_{};
};

}  // namespace nkm::server
