#include "gtkw_save_file.h"

#include <cerrno>
#include <cstdio>

#include "error_text.h"

namespace nkm::capture {

namespace {

// GTKWave's trace flags: 0x22 hex and right-justified, 0x28 binary.
constexpr const char* kHexTraces = "@22\n";
constexpr const char* kBinaryTraces = "@28\n";

// One module's traces; `module` is "" for one module's file, else "\s4."
// for slot 4's wires s4.in0 ..., which GTKWave names as an escaped name.
std::string ModuleTraces(const std::string& module) {
  const std::string wire = "nkm7." + module;
  std::string text = kHexTraces + ("#{" + wire + "data[31:0]}");
  // Most significant line first, as a vector is written.
  for (int line = 31; line >= 0; --line) text += " " + wire + "in" + std::to_string(line);
  text += std::string("\n") + kBinaryTraces + wire + "start_mark\n" + wire + "second_mark\n";
  return text;
}

std::string SaveFileText(const std::string& vcd_path, const std::vector<int>& slots) {
  const std::size_t slash = vcd_path.rfind('/');
  // The dump file by its name alone: GTKWave looks for it beside this file.
  const std::string name = slash == std::string::npos ? vcd_path : vcd_path.substr(slash + 1);
  std::string text =
      "[*] GTKWave save file written by nkm stream\n[dumpfile] \"" + name + "\"\n[timestart] 0\n";
  if (slots.empty()) return text + ModuleTraces("");
  for (int slot : slots) text += ModuleTraces("\\s" + std::to_string(slot) + ".");
  return text;
}

}  // namespace

std::string GtkwPathFor(const std::string& vcd_path) {
  const std::size_t dot = vcd_path.rfind('.');
  const std::size_t slash = vcd_path.rfind('/');
  const bool has_extension =
      dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (has_extension ? vcd_path.substr(0, dot) : vcd_path) + ".gtkw";
}

bool WriteGtkwSaveFile(const std::string& vcd_path, std::string& error) {
  return WriteGtkwSaveFile(vcd_path, {}, error);
}

bool WriteGtkwSaveFile(const std::string& vcd_path, const std::vector<int>& slots,
                       std::string& error) {
  const std::string path = GtkwPathFor(vcd_path);
  const std::string text = SaveFileText(vcd_path, slots);
  std::FILE* file = std::fopen(path.c_str(), "we");
  if (file == nullptr) {
    error = "cannot create GTKWave save file '" + path + "': " + ErrorText(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_errno = errno;
  if (std::fclose(file) != 0 || !written) {
    error = "cannot write GTKWave save file '" + path +
            "': " + ErrorText(written ? errno : write_errno);
    return false;
  }
  return true;
}

}  // namespace nkm::capture
