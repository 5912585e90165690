/*
 * Digits go into a small stack buffer that is appended in one step, so the growing QString is
 * extended once for each number.
 */
#include "word_text.h"

#include <charconv>

namespace nkm7 {

namespace {

constexpr int kWordDigits = 8;

}  // namespace

char HexDigit(uint32_t w, uint8_t n) {
  // Without this check an n of 8 or more would shift by at least 32, which is undefined.
  if (n >= kWordDigits) {
    return '0';
  }
  const uint32_t v = (w >> (4 * n)) & 0xF;
  return static_cast<char>(v < 10 ? '0' + v : 'A' + (v - 10));
}

void AppendWordText(QString& Block, uint32_t w) {
  char Digits[kWordDigits];
  for (int k = 0; k < kWordDigits; ++k) {
    Digits[k] = HexDigit(w, static_cast<uint8_t>(kWordDigits - 1 - k));
  }
  Block.append(QLatin1StringView(Digits, kWordDigits));
}

QString WordText(uint32_t w) {
  QString Text;
  AppendWordText(Text, w);
  return Text;
}

void AppendDecimal(QString& Block, int64_t Value) {
  char Digits[24];
  const auto Result = std::to_chars(Digits, Digits + sizeof Digits, Value);
  Block.append(QLatin1StringView(Digits, Result.ptr - Digits));
}

}  // namespace nkm7
