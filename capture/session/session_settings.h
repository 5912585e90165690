// What a session is told before it starts, as the C ABI's settings give it,
// and whom it tells what happens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "nkmcapture.h"

namespace nkm::session {

struct TriggerSettings {
  std::string condition;
  uint64_t pre = 1000;
  uint64_t post = 1000;
  uint64_t repeat = 1;         // 0: until stopped
  double timeout_seconds = 0;  // 0: none
};

// A module recorded in step with the session's first.
struct AddedModule {
  TModuleRecord* module = nullptr;
  std::string crate_serial;
  int slot = 0;
};

// The timing of each line of the first module's words, measured as they
// are recorded.
struct MeasureSettings {
  uint32_t lines = 0xFFFFFFFFu;
  uint64_t glitch = 0;  // pulses shorter than that many words are glitches; 0: none is
  bool histogram = false;
};

struct Settings {
  TModuleRecord* module = nullptr;  // null: the caller feeds the words
  std::string crate_serial;
  int slot = 0;
  std::vector<AddedModule> added;         // with `module`, the modules recorded in step
  int mark_source = 0;                    // its slot; 0: the first module's
  double rate = 0;                        // 0 with a module: the record's own
  std::string output;                     // "" no file, "-" standard output
  std::optional<capture::Format> format;  // none: from the output's extension
  std::optional<uint64_t> words;
  std::optional<double> seconds;  // 0: until stopped
  bool continuous = false;
  int32_t packet = 0;      // 0: 50 ms of the rate
  int32_t timeout_ms = 0;  // 0: from the packet's length
  bool continue_on_error = false;
  uint64_t split_words = 0;
  double split_seconds = 0;
  uint64_t keep = 0;
  std::optional<TriggerSettings> trigger;
  bool gtkw = false;
  std::optional<capture::Hdf5Compression> compression;  // none: the h5 format's default
  std::optional<MeasureSettings> measure;
};

struct Callbacks {
  NKMC_ProgressFn progress = nullptr;
  void* progress_user = nullptr;
  int32_t progress_interval_ms = 0;
  NKMC_NoticeFn notice = nullptr;
  void* notice_user = nullptr;
  NKMC_EventFn event = nullptr;
  void* event_user = nullptr;
  NKMC_WordsFn words = nullptr;
  void* words_user = nullptr;
};

}  // namespace nkm::session
