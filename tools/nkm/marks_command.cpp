#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands.h"
#include "crate_system.h"
#include "exit_codes.h"
#include "standard_output.h"
#include "stop_signal.h"
#include "tool_error.h"

namespace nkm::tool {

namespace {

constexpr std::chrono::milliseconds kWatchEvery{100};

// The library stores TimeMarks with one atomic 32-bit store from its reader
// thread; it is read the same way.
uint32_t LoadTimeMarks(TModuleRecord& record) {
  return std::atomic_ref<uint32_t>(record.TimeMarks).load(std::memory_order_relaxed);
}

void PrintCounters(uint32_t marks, int64_t ms, bool json) {
  const uint32_t start_marks = marks >> 16;
  const uint32_t second_marks = marks & 0xFFFFu;
  if (json) {
    WriteOut(
        nlohmann::json{{"ms", ms}, {"start_marks", start_marks}, {"second_marks", second_marks}}
            .dump() +
        "\n");
  } else {
    WriteOut("start marks " + std::to_string(start_marks) + "  second marks " +
             std::to_string(second_marks) + "\n");
  }
}

}  // namespace

int RunMarks(const MarksOptions& options) {
  using Clock = std::chrono::steady_clock;
  OpenModule module(options.module.crate, options.module.slot);
  TModuleRecord& record = module.record();
  if (options.sources.start || options.sources.second) {
    SetMarkSources(record, options.sources);
    CheckModuleResult("configuring " + module.Name(), NKM7_Config(&record));
  }
  if (options.second) {
    CheckModuleResult(
        "switching the second marks of " + module.Name(),
        *options.second ? NKM7_StartSecondMark(&record) : NKM7_StopSecondMark(&record));
  }
  if (options.start) {
    CheckModuleResult("making a start mark on " + module.Name(), NKM7_MakeStartMark(&record));
  }
  if (!options.watch) {
    PrintCounters(LoadTimeMarks(record), 0, options.json);
    return kExitOk;
  }
  const auto started = Clock::now();
  const auto end = options.seconds ? started + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(*options.seconds))
                                   : Clock::time_point::max();
  auto next = started;
  while (StopSignal() == 0) {
    // The counters come from the library's reader thread and simply stop
    // changing when the server goes: a port read each time asks the server,
    // so that a lost or frozen one ends the watch within the libraries'
    // time-out instead of printing the last counters on.
    uint32_t port = 0;
    CheckModuleResult("watching the marks of " + module.Name(), NKM7_ReadPort(&record, &port));
    const auto now = Clock::now();
    PrintCounters(LoadTimeMarks(record),
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count(),
                  options.json);
    next += kWatchEvery;
    if (next > end) break;
    while (Clock::now() < next && StopSignal() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return StopSignal() != 0 ? kExitSignalBase + StopSignal() : kExitOk;
}

}  // namespace nkm::tool
