/*
 * Finds where the words of a failed packet stop following on, from two sources: the mark words
 * themselves and the losses the module library lists. PacketLosses() fetches the library's list,
 * LaterBadWords() walks the marks, and BadPlaces() merges both into one ordered list without
 * duplicates. The mark rule itself sits in IsMarkWordOf().
 */
#include "mark_check.h"

#include <algorithm>

namespace nkm::session {

// The low byte of the shifted XOR is the XOR of the four data bytes, joined with the counter's low
// byte. For data 0x01020304 and counter 5 that is 4 ^ 3 ^ 2 ^ 1 ^ 5 = 1. The counter is masked, so
// a caller may pass one past its range and it wraps.
bool IsMarkWordOf(uint32_t mark, uint32_t data, uint32_t counter) {
  const uint32_t check = (data ^ (data >> 8) ^ (data >> 16) ^ (data >> 24) ^ counter) & 0xFFu;
  const uint32_t expected = ((check << NKM7_MARK_CHECK_SHIFT) & NKM7_MARK_CHECK_MASK) |
                            (counter & NKM7_MARK_COUNTER_MASK);
  return (mark & (NKM7_MARK_CHECK_MASK | NKM7_MARK_COUNTER_MASK)) == expected;
}

std::vector<std::size_t> LaterBadWords(std::span<const uint32_t> data,
                                       std::span<const uint32_t> marks, std::size_t first_bad) {
  std::vector<std::size_t> bad;
  for (std::size_t i = first_bad + 1; i < data.size() && i < marks.size(); ++i) {
    if (!IsMarkWordOf(marks[i], data[i], (marks[i - 1] & NKM7_MARK_COUNTER_MASK) + 1)) {
      bad.push_back(i);
    }
  }
  return bad;
}

int32_t PacketLosses(TModuleRecord& module, std::vector<PacketLoss>& losses) {
  losses.clear();
  // Null arrays of size 0 ask only for the number of places, which sizes the arrays for the second
  // call.
  const int32_t places = NKM7_LostWords(&module, nullptr, nullptr, 0);
  if (places <= 0) return places;
  std::vector<int32_t> index(static_cast<std::size_t>(places));
  std::vector<uint64_t> words(index.size());
  std::vector<uint64_t> in_ring(index.size());
  const int32_t again = NKM7_LostWords(&module, index.data(), words.data(), places);
  if (again < 0) return again;
  const int32_t ring = NKM7_LostWordsInRing(&module, in_ring.data(), places);
  if (ring < 0) return ring;
  for (std::size_t i = 0; i < index.size() && i < static_cast<std::size_t>(again); ++i) {
    losses.push_back({static_cast<std::size_t>(index[i]), words[i], in_ring[i]});
  }
  return NKM7_OK;
}

std::vector<BadPlace> BadPlaces(std::span<const uint32_t> data, std::span<const uint32_t> marks,
                                std::size_t first_bad, std::span<const PacketLoss> losses) {
  const std::size_t count = std::min(data.size(), marks.size());
  std::vector<std::size_t> indices;
  if (first_bad < count) indices.push_back(first_bad);
  for (const std::size_t bad : LaterBadWords(data, marks, first_bad)) indices.push_back(bad);
  for (const PacketLoss& loss : losses) {
    if (loss.index < count) indices.push_back(loss.index);
  }
  // One fault can come from both sources at the same index, and the pass below needs ascending,
  // distinct indices.
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());

  // The library gives its losses in order, so one pass pairs them.
  std::vector<BadPlace> places;
  std::size_t next_loss = 0;
  for (const std::size_t index : indices) {
    BadPlace place{index, 0, 0, true};
    while (next_loss < losses.size() && losses[next_loss].index <= index) {
      if (losses[next_loss].index == index) {
        place.lost += losses[next_loss].words;
        place.in_ring += losses[next_loss].in_ring;
      }
      ++next_loss;
    }
    // Held against its own counter, not its predecessor's, a word that arrived whole after a gap
    // passes and only its edge is lost.
    place.word_bad = place.lost == 0 || !IsMarkWordOf(marks[index], data[index],
                                                      marks[index] & NKM7_MARK_COUNTER_MASK);
    places.push_back(place);
  }
  return places;
}

}  // namespace nkm::session
