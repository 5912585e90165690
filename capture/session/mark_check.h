// The time-mark word's rule as nkm7api.h states it, for the words of a packet
// after its first bad one: the library's check stops at a packet's first
// fault, and every word that goes into a file, the failed packet's included,
// has its fault named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nkm7api.h"

namespace nkm::session {

// Where the library saw words lost in the packet it checked last.
struct PacketLoss {
  std::size_t index = 0;  // the first word that came after the lost ones
  uint64_t words = 0;
  uint64_t in_ring = 0;  // of them, those the library's own ring had no room for
};

// A place where a failed packet's words do not follow on.
struct BadPlace {
  std::size_t index = 0;  // the word rejected there
  uint64_t lost = 0;      // words that never arrived before it
  uint64_t in_ring = 0;   // of them, those the server sent and this process fell behind on
  // False for a word that came whole after lost ones: only its edge to the
  // word before it is missing.
  bool word_bad = true;
};

// True when `mark` carries `counter` (its low 20 bits) and the check byte of
// `data` with that counter.
bool IsMarkWordOf(uint32_t mark, uint32_t data, uint32_t counter);

// The indices past `first_bad` whose mark word does not follow the word
// before it: each word is held against the counter of the one before, so a
// lost word counts once, where the counter jumps, and a corrupted one once.
std::vector<std::size_t> LaterBadWords(std::span<const uint32_t> data,
                                       std::span<const uint32_t> marks, std::size_t first_bad);

// The losses NKM7_LostWords gives for the packet last checked, each with the
// words of it NKM7_LostWordsInRing gives. Returns NKM7_OK or the error of
// either function.
int32_t PacketLosses(TModuleRecord& module, std::vector<PacketLoss>& losses);

// Every place of a packet that failed the check from `first_bad` on: the
// library's losses (a gap of a multiple of the counter's range shows there
// alone) and every word that does not follow the one before, in order.
std::vector<BadPlace> BadPlaces(std::span<const uint32_t> data, std::span<const uint32_t> marks,
                                std::size_t first_bad, std::span<const PacketLoss> losses);

}  // namespace nkm::session
