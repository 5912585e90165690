// A table with guard words on both sides, to show a library call wrote inside
// the table and nowhere else.
#pragma once

#include <cstdint>
#include <cstring>

namespace nkm::libs_test {

template <class Table>
struct GuardedTable {
  static constexpr uint32_t kGuard = 0xC0FFEE11u;

  GuardedTable() { Fill(0); }
  void Fill(uint8_t byte) {
    for (uint32_t& word : before) word = kGuard;
    for (uint32_t& word : after) word = kGuard;
    std::memset(&table, byte, sizeof table);
  }
  bool GuardsIntact() const {
    for (uint32_t word : before) {
      if (word != kGuard) return false;
    }
    for (uint32_t word : after) {
      if (word != kGuard) return false;
    }
    return true;
  }

  uint32_t before[8];
  Table table;
  uint32_t after[8];
};

}  // namespace nkm::libs_test
