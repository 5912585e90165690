// Texts of 32-bit words and numbers for the stream's log lines and dumps.
#pragma once

#include <QString>
#include <cstdint>

namespace nkm7 {

// Hexadecimal digit n of w (0 the least significant), as an upper-case
// character. Digits above the eighth are 0, as a 32-bit word has none there.
char HexDigit(uint32_t w, uint8_t n);

// w as exactly eight upper-case hexadecimal digits, most significant first.
QString WordText(uint32_t w);

// The appenders add to a block being built, without a QString of their own per
// number, so a dump of thousands of rows costs one growing buffer.
void AppendWordText(QString& Block, uint32_t w);
void AppendDecimal(QString& Block, int64_t Value);

}  // namespace nkm7
