// The data check of a stream packet: each word's time-mark word must carry the
// check counter that follows the previous word's and the check byte of its
// data word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nkm::module_client {

// How many words from index 0 on pass the check when the first is to carry
// the counter `first_counter` (taken modulo the counter's range).
std::size_t CountGoodWords(const uint32_t* data, const uint32_t* marks, std::size_t count,
                           uint32_t first_counter);

}  // namespace nkm::module_client
