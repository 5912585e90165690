// The stream rate text of Edit1: read as a whole 32-bit number, written back
// from the record's rate.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace nkm7 {

// Optional leading blanks, an optional sign and decimal digits within the
// 32-bit signed range; anything else, trailing blanks included, is no integer.
std::optional<int32_t> TextToInteger(const QString& Text);

// What the operator reads when Text is no integer.
QString NotAnIntegerMessage(const QString& Text);

// General format with 15 significant digits: integral values as plain decimal
// digits, without separator or exponent.
QString GeneralFloatText(double Value);

}  // namespace nkm7
