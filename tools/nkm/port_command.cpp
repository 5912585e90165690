/*
 * Reads a module's port once or at a steady interval and writes each reading to standard output,
 * as text or as JSON. Each pass waits for its due time, checks for a stop signal, reads, prints,
 * and redraws the progress line if that is due.
 */
#include <chrono>
#include <thread>

#include "commands.h"
#include "crate_system.h"
#include "exit_codes.h"
#include "port_text.h"
#include "progress_line.h"
#include "standard_output.h"
#include "stop_signal.h"
#include "tool_error.h"

namespace nkm::tool {

int RunPort(const PortOptions& options) {
  using Clock = std::chrono::steady_clock;
  OpenModule module(options.module.crate, options.module.slot);
  // Without --every one read; with it and no --count, reads until a signal.
  const uint64_t count = options.count.value_or(options.every_ms ? 0 : 1);
  const auto every = std::chrono::milliseconds(options.every_ms.value_or(0));
  ProgressLine progress(options.quiet);
  const auto started = Clock::now();
  auto next = started;
  for (uint64_t done = 0; count == 0 || done < count; ++done) {
    if (done > 0) {
      // Due times follow from the one before, not from the end of a read, so delays do not add up:
      // at 100 ms, reads are due at 0, 100 and 200. After a late read the next ones follow at once
      // until they have caught up.
      next += every;
      while (Clock::now() < next && StopSignal() == 0) {
        // Short sleeps let a signal end even a long wait within about 50 ms.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
      }
    }
    if (StopSignal() != 0) break;
    uint32_t word = 0;
    CheckModuleResult("reading the port of " + module.Name(),
                      NKM7_ReadPort(&module.record(), &word));
    progress.Clear();
    if (options.json) {
      nlohmann::json read = PortJson(word);
      read["read"] = done + 1;
      read["ms"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      WriteOut(read.dump() + "\n");
    } else {
      WriteOut(PortLine(word) + "\n");
    }
    if (progress.Due()) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
      std::string text = "reads " + std::to_string(done + 1) +
                         (count != 0 ? " of " + std::to_string(count) : "") + ", " +
                         SecondsText(elapsed) + " elapsed";
      if (count != 0) {
        // The fourth of 10 reads (done = 3) at 500 ms leaves 6 * 500 / 1000 = 3 s.
        const double left =
            static_cast<double>(count - done - 1) * options.every_ms.value_or(0) / 1000.0;
        text += ", " + SecondsText(left) + " left";
      }
      progress.Show(text);
    }
  }
  progress.Clear();
  return StopSignal() != 0 ? kExitSignalBase + StopSignal() : kExitOk;
}

}  // namespace nkm::tool
