// The commands of nkm, each given its parsed options; each returns the
// exit code (exit_codes.h) or throws a ToolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nkm::tool {

// What names a module on every command that works on one.
struct ModuleArguments {
  std::optional<std::string> crate;
  std::optional<int> slot;
};

// The module's start-mark and second-mark sources, each NKM7_MARK_INTERNAL,
// _INTERNAL_OUTPUT or _EXTERNAL. The module takes both at once, so one not
// given goes as internal, the source every open starts from.
struct MarkSources {
  std::optional<int32_t> start;
  std::optional<int32_t> second;
};

struct ListOptions {
  bool json = false;
};
int RunList(const ListOptions& options);

struct PortOptions {
  ModuleArguments module;
  std::optional<int> every_ms;
  std::optional<uint64_t> count;
  bool json = false;
  bool quiet = false;
};
int RunPort(const PortOptions& options);

struct MarksOptions {
  ModuleArguments module;
  bool start = false;
  std::optional<bool> second;  // on or off
  MarkSources sources;         // sent to the module only when one is given
  bool watch = false;
  std::optional<double> seconds;
  bool json = false;
};
int RunMarks(const MarksOptions& options);

struct StreamOptions {
  ModuleArguments module;  // its slot when one is named
  // Several slots (or "all": every NKM7 of the crate), recorded in step,
  // with the slot of the module that drives the marks.
  std::vector<int> slots;
  bool all_slots = false;
  std::optional<int> mark_source;
  double rate = 0;
  MarkSources sources;
  std::optional<uint64_t> words;
  std::optional<double> seconds;  // 0: as continuous
  bool continuous = false;        // until SIGINT or SIGTERM
  std::optional<uint64_t> split_words;
  std::optional<double> split_seconds;
  std::optional<uint64_t> keep;
  std::string output;  // empty: no file, the words are only checked
  std::optional<std::string> format;
  std::optional<int32_t> packet;
  std::optional<int> timeout_ms;
  bool continue_on_error = false;
  bool gtkw = false;                       // a GTKWave save file beside the vcd file
  std::optional<std::string> compression;  // an h5 file's
  bool json = false;
  bool quiet = false;
  // A triggered capture: the condition as typed, the words kept before and
  // after each trigger word, how many events (0: until stopped), and how
  // long a stream may go without a trigger word.
  std::optional<std::string> trigger;
  uint64_t pre = 1000;
  uint64_t post = 1000;
  uint64_t repeat = 1;
  std::optional<double> trigger_timeout;
};
int RunStream(const StreamOptions& options);

struct RepairOptions {
  std::string file;
  std::string output;  // empty: the file itself
};
int RunRepair(const RepairOptions& options);

// The timing of each line: of a module recorded for it (CRATE SLOT), or of a
// capture file (its path in module.crate, no slot).
struct MeasureOptions {
  ModuleArguments module;
  double rate = 0;  // a module's needs one; a raw file's too
  std::optional<uint64_t> words;
  std::optional<double> seconds;
  std::string lines = "0-31";  // as --lines takes them: 0-31, 3, 0,4-7
  std::optional<uint64_t> glitch;
  bool histogram = false;
  bool json = false;
};
// Whether CRATE names a capture file (a path: a dot or a slash in it) and no
// SLOT is given.
bool NamesCaptureFile(const ModuleArguments& module);
int RunMeasure(const MeasureOptions& options);

}  // namespace nkm::tool
