#include "rate_text.h"

#include <limits>

namespace nkm7 {

namespace {

constexpr int kSignificantDigits = 15;

}  // namespace

std::optional<int32_t> TextToInteger(const QString& Text) {
  qsizetype At = 0;
  const qsizetype End = Text.size();
  while (At < End && Text[At] == u' ') {
    ++At;
  }
  bool Negative = false;
  if (At < End && (Text[At] == u'+' || Text[At] == u'-')) {
    Negative = Text[At] == u'-';
    ++At;
  }
  if (At == End) {
    return std::nullopt;
  }
  // Accumulated as a magnitude in 64 bits, so the limit test sees every digit
  // before anything overflows; the negative side reaches one further.
  const int64_t Limit = Negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t Magnitude = 0;
  for (; At < End; ++At) {
    const char16_t c = Text[At].unicode();
    if (c < u'0' || c > u'9') {
      return std::nullopt;
    }
    Magnitude = Magnitude * 10 + (c - u'0');
    if (Magnitude > Limit) {
      return std::nullopt;
    }
  }
  return static_cast<int32_t>(Negative ? -Magnitude : Magnitude);
}

QString NotAnIntegerMessage(const QString& Text) {
  return QStringLiteral("'%1' не является целым числом").arg(Text);
}

QString GeneralFloatText(double Value) {
  return QString::number(Value, 'g', kSignificantDigits);
}

}  // namespace nkm7
