// The time-mark word's rule as nkm7api.h states it, for the words of a packet
// after its first bad one: the library's check stops at a packet's first
// fault, and every word that goes into a file, the failed packet's included,
// has its fault named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nkm::tool {

// True when `mark` carries `counter` (its low 20 bits) and the check byte of
// `data` with that counter.
bool IsMarkWordOf(uint32_t mark, uint32_t data, uint32_t counter);

// The indices past `first_bad` whose mark word does not follow the word
// before it: each word is held against the counter of the one before, so a
// lost word counts once, where the counter jumps, and a corrupted one once.
std::vector<std::size_t> LaterBadWords(std::span<const uint32_t> data,
                                       std::span<const uint32_t> marks, std::size_t first_bad);

}  // namespace nkm::tool
