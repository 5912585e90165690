// A GTKWave save file for a capture's VCD file: the 32 input wires shown as
// one trace, data[31:0] in hex, then the two mark flags. The VCD keeps one
// wire a line because sigrok-cli reads one-bit wires only; GTKWave, given
// this file beside it (gtkwave capture.vcd capture.gtkw), shows the word.
// Modules recorded in step get their three traces each, in the capture's
// order, under the names GTKWave gives the vcd file's wires: \s4.data[31:0],
// \s4.start_mark, \s4.second_mark.
#pragma once

#include <string>
#include <vector>

namespace nkm::capture {

// "run.vcd" -> "run.gtkw", "dir/run" -> "dir/run.gtkw".
std::string GtkwPathFor(const std::string& vcd_path);

// Writes the save file for the VCD file at `vcd_path` to GtkwPathFor(it).
// False, and a one-line reason in `error`, when it cannot be written.
bool WriteGtkwSaveFile(const std::string& vcd_path, std::string& error);
// The same for a capture of the modules in `slots` (CaptureInfo::slots;
// empty for one module).
bool WriteGtkwSaveFile(const std::string& vcd_path, const std::vector<int>& slots,
                       std::string& error);

}  // namespace nkm::capture
