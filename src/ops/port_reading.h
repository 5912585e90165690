// Port reading: one read shown in the eight nibble selectors, or a read every
// tick of Timer5 until the first failure.
#pragma once

#include <array>
#include <cstdint>

#include "program_variables.h"

class QCheckBox;
class QComboBox;
class QPlainTextEdit;
class QTimer;

namespace nkm7 {

inline constexpr int kPortNibbles = 8;

// Nibble k of the port word, bits 4k to 4k+3: the item index of its selector.
int PortNibble(uint32_t PortWord, int k);

struct PortControls {
  // By nibble, lowest first: ComboBox5 (bits 0 to 3) up to ComboBox12 (bits
  // 28 to 31).
  std::array<QComboBox*, kPortNibbles> NibbleSelectors;
  QCheckBox* CheckBox5;   // cyclic reading on or off
  QTimer* Timer5;         // cyclic reads
  QPlainTextEdit* Memo1;  // operation log
};

// Считать Значения: configures the module, reads the port and shows the word;
// the selectors change only once both calls have succeeded.
void ReadPortOnce(ProgramVariables& Variables, const PortControls& Controls);

// CheckBox5 changed: Timer5 runs while it is checked.
void SwitchCyclicReading(const PortControls& Controls);

// One cyclic read, logged; the first failure stops cyclic reading and says so.
void ReadPortCyclic(ProgramVariables& Variables, const PortControls& Controls);

}  // namespace nkm7
