/*
 * Turns text of any bytes into valid UTF-8. The text overload walks from the front, asks
 * CharacterLength how many bytes the next character takes, and copies it whole or, on 0, writes
 * one byte as an escape and tries again at the byte after. The json overload applies this to
 * strings, and to keys and nested values by recursion. Valid text comes out unchanged, so a second
 * pass changes nothing.
 */
#include "utf8_escape.h"

#include <cstdint>
#include <cstdio>

namespace nkm::session {

namespace {

bool Continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the valid UTF-8 character at the start of `text`, or 0: no
// overlong form, no surrogate, nothing past U+10FFFF (RFC 3629), as strict as
// the JSON library's own check.
std::size_t CharacterLength(std::string_view text) {
  // `text` must not be empty, which the caller's loop ensures.
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte's range depends on the lead: E0 80 would be overlong, ED A0 a surrogate,
  // F4 90 past the last code point.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size is tested first, so a character cut off by the text's end gives 0 and at(1) stays
  // inside.
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!Continuation(at(i))) return 0;
  }
  return length;
}

}  // namespace

std::string EscapeNonUtf8(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = CharacterLength(text);
    if (length > 0) {
      escaped.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    char hex[8];
    // The cast stops sign extension: byte 0xFF prints as \xFF, not as eight hex digits.
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[0]));
    escaped += hex;
    text.remove_prefix(1);
  }
  return escaped;
}

void EscapeNonUtf8(nlohmann::json& json) {
  if (json.is_string()) {
    json = EscapeNonUtf8(json.get_ref<const std::string&>());
  } else if (json.is_array()) {
    for (nlohmann::json& element : json) EscapeNonUtf8(element);
  } else if (json.is_object()) {
    // An object's keys are const in place, so a new object is built and takes over the values.
    nlohmann::json escaped = nlohmann::json::object();
    for (auto& [key, value] : json.items()) {
      EscapeNonUtf8(value);
      escaped[EscapeNonUtf8(key)] = std::move(value);
    }
    json = std::move(escaped);
  }
}

}  // namespace nkm::session
