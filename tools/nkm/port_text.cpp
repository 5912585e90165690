/*
 * Turns a 32-bit port word into text and JSON. Both forms build on the same hex, binary and
 * per-port helpers, so they agree on digit order and on which byte is which port.
 */
#include "port_text.h"

#include <cstdio>

namespace nkm::tool {

std::string WordHex(uint32_t word) {
  // Room for "0x", eight digits and the terminating null.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(word));
  return text;
}

std::string WordBinary(uint32_t word) {
  std::string text;
  for (int bit = 31; bit >= 0; --bit) {
    text += ((word >> bit) & 1u) != 0 ? '1' : '0';
    if (bit % 4 == 0 && bit != 0) text += ' ';
  }
  return text;
}

std::string NibbleText(uint32_t nibble) {
  std::string text;
  for (int bit = 3; bit >= 0; --bit) text += ((nibble >> bit) & 1u) != 0 ? '1' : '0';
  // The mask keeps the digit lookup within the 16 characters for any input.
  return text + " (" + "0123456789ABCDEF"[nibble & 0xFu] + ")";
}

std::string PortText(uint32_t word, int port) {
  // Ports count from 1: for 0xA5A55A3C, port 2 shifts by 8 and yields 0x5A. A port outside 1 to 4
  // would give an invalid shift.
  const uint32_t byte = (word >> (8 * (port - 1))) & 0xFFu;
  return NibbleText(byte >> 4) + " " + NibbleText(byte & 0xFu);
}

std::string PortLine(uint32_t word) {
  std::string line = WordHex(word) + "  " + WordBinary(word);
  for (int port = 1; port <= 4; ++port) {
    line += "  Port " + std::to_string(port) + ": " + PortText(word, port);
  }
  return line;
}

nlohmann::json PortJson(uint32_t word) {
  nlohmann::json ports = nlohmann::json::array();
  for (int port = 1; port <= 4; ++port) {
    const uint32_t byte = (word >> (8 * (port - 1))) & 0xFFu;
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(byte));
    ports.push_back(
        {{"port", port}, {"value", byte}, {"hex", hex}, {"text", PortText(word, port)}});
  }
  return {{"word", word}, {"hex", WordHex(word)}, {"binary", WordBinary(word)}, {"ports", ports}};
}

}  // namespace nkm::tool
