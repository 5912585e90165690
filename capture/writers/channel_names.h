// What the waveform formats call a module's 34 lines: in0 to in31, then the
// start_mark and second_mark flags. Modules recorded in step are told apart
// by their slot, s4.in3, and one module keeps the bare names its files have
// always had.
#pragma once

#include <cstddef>
#include <string>

#include "capture_writer.h"

namespace nkm::capture {

// The data lines and the two mark flags above them.
inline constexpr int kModuleLines = 34;

inline std::string LineName(int line) {
  if (line == 32) return "start_mark";
  if (line == 33) return "second_mark";
  return "in" + std::to_string(line);
}

// "s4." for the module of slot 4 among several, "" for one module.
inline std::string ModulePrefix(const CaptureInfo& info, std::size_t module) {
  return info.slots.empty() ? std::string() : "s" + std::to_string(info.slots[module]) + ".";
}

}  // namespace nkm::capture
