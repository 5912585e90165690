// How `nkm port` shows a port word: in hexadecimal, in binary by nibble, and
// per port as the window's selectors show it ("1010 (A)"), Port 1 being the
// lowest byte.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace nkm::tool {

// "0x1234ABCD"
std::string WordHex(uint32_t word);
// "0001 0010 0011 0100 1010 1011 1100 1101", most significant nibble first.
std::string WordBinary(uint32_t word);
// "1010 (A)"
std::string NibbleText(uint32_t nibble);
// Port 1 to 4, high nibble then low nibble: "1100 (C) 1101 (D)".
std::string PortText(uint32_t word, int port);

// One line: the word in hex and binary, then the four ports.
std::string PortLine(uint32_t word);
nlohmann::json PortJson(uint32_t word);

}  // namespace nkm::tool
