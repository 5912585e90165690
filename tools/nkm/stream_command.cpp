#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <vector>

#include "capture_session.h"
#include "commands.h"
#include "crate_system.h"
#include "exit_codes.h"
#include "fifo_reader.h"
#include "nkmcapture.h"
#include "second_signal_note.h"
#include "standard_output.h"
#include "stop_signal.h"
#include "stream_progress.h"
#include "tool_error.h"

namespace nkm::tool {

namespace {

// A notice of the session (the rate the module runs at, earlier numbered
// files) is one line of nkm's on standard error.
void TellNotice(void* user, const char* text) {
  static_cast<StreamProgress*>(user)->line.Clear();
  std::cerr << "nkm: " << text << "\n" << std::flush;
}

// What the capture records and how, all but the module; the session refuses
// what cannot work with a line of its own.
void SetRecording(const CaptureSession& session, const StreamOptions& options) {
  NKMC_Session* s = session.get();
  session.Set(NKMC_SetRate(s, options.rate));
  session.Set(NKMC_SetOutput(s, options.output.empty() ? nullptr : options.output.c_str(),
                             options.format ? options.format->c_str() : nullptr));
  if (options.words) session.Set(NKMC_SetWords(s, *options.words));
  if (options.seconds) session.Set(NKMC_SetSeconds(s, *options.seconds));
  session.Set(NKMC_SetContinuous(s, options.continuous ? 1 : 0));
  session.Set(NKMC_SetPacket(s, options.packet.value_or(0), options.timeout_ms.value_or(0)));
  session.Set(
      NKMC_SetOnError(s, options.continue_on_error ? NKMC_ON_ERROR_CONTINUE : NKMC_ON_ERROR_STOP));
  if (options.split_words || options.split_seconds) {
    session.Set(NKMC_SetSplit(s, options.split_words.value_or(0), options.split_seconds.value_or(0),
                              options.keep.value_or(0)));
  }
  if (options.trigger) {
    session.Set(NKMC_SetTrigger(s, options.trigger->c_str(), options.pre, options.post,
                                options.repeat, options.trigger_timeout.value_or(0)));
  }
  session.Set(NKMC_SetGtkw(s, options.gtkw ? 1 : 0));
  if (options.compression) session.Set(NKMC_SetCompression(s, options.compression->c_str()));
}

// A trigger that does not parse is refused before the crate is asked anything,
// and the one combination a line checks is named by nkm's own options.
void CheckTrigger(const StreamOptions& options) {
  if (!options.trigger) return;
  if (options.split_words || options.split_seconds) {
    throw ToolError(kExitUsage,
                    "--split-words and --split-seconds do not go with --trigger: each event "
                    "is a file of its own");
  }
  char reason[256];
  if (NKMC_CheckTrigger(options.trigger->c_str(), reason, sizeof reason) < 0) {
    throw ToolError(kExitUsage, reason);
  }
}

// The session's end as nkm's exit code: the output's reader gone, then an
// error, then a data fault, then a signal, then a trigger that never came.
int ExitCodeOf(const NKMC_Summary& summary) {
  if (summary.End == NKMC_END_OUTPUT_CLOSED) return kExitOutputClosed;
  if (summary.End == NKMC_END_ERROR) return kExitLibrary;
  if (summary.CheckFailures + summary.ShortPackets + summary.OutOfStep > 0) return kExitDataFault;
  // A continuous capture has no other end than a signal.
  if (summary.End == NKMC_END_STOPPED && summary.Signal != 0 && summary.Continuous == 0) {
    return kExitSignalBase + summary.Signal;
  }
  if (summary.End == NKMC_END_TRIGGER_TIMEOUT) return kExitNoTrigger;
  return kExitOk;
}

// A reader that went away ends the stream as a filter ends: the summary only
// when asked for as JSON.
void Report(const CaptureSession& session, const StreamOptions& options,
            const NKMC_Summary& summary) {
  if (options.json) {
    std::string json = session.SummaryJson();
    if (json.empty() || json.back() != '\n') json += '\n';
    if (options.output == "-") {
      std::cerr << json << std::flush;
    } else {
      WriteOut(json);
    }
  } else if (summary.End != NKMC_END_OUTPUT_CLOSED) {
    std::cerr << session.SummaryText() << std::flush;
  }
}

// Records until the session's end; a first signal stops it from the handler.
NKMC_Summary Record(const CaptureSession& session, StreamProgress& progress) {
  SetStoppedSession(session.get());
  try {
    session.Start();
  } catch (...) {
    SetStoppedSession(nullptr);
    throw;
  }
  progress.rate.store(session.Summary().Rate);
  // A signal that came before the session recorded stopped nothing.
  if (const int signal_number = StopSignal(); signal_number != 0) {
    NKMC_Stop(session.get(), signal_number);
  }
  const int32_t ended = session.Wait();
  SetStoppedSession(nullptr);
  progress.line.Clear();
  NKMC_Summary summary = session.Summary();
  // An error is never reported as success, whatever the summary says.
  if (ended < 0 && summary.End != NKMC_END_OUTPUT_CLOSED) summary.End = NKMC_END_ERROR;
  return summary;
}

}  // namespace

int RunStream(const StreamOptions& options) {
  CheckTrigger(options);
  // Made before the session, which calls it until it is freed.
  StreamProgress progress(options.quiet, options.output, options.trigger.has_value(), options.rate);
  // The modules outlive the session, which stops their streams when it goes.
  std::vector<std::unique_ptr<OpenModule>> modules;
  CaptureSession session;
  SetRecording(session, options);
  session.Set(NKMC_SetNotice(session.get(), TellNotice, &progress));
  if (progress.line.shown()) {
    session.Set(NKMC_SetProgress(session.get(), ShowStreamProgress, &progress, 250));
  }
  const FifoReader fifo_reader(options.output, !options.quiet && ::isatty(STDERR_FILENO) == 1);
  if (options.all_slots || options.slots.size() > 1) {
    for (ModuleChoice& choice :
         ChooseModules(ListCrates(), options.module.crate, options.slots, options.all_slots)) {
      modules.push_back(std::make_unique<OpenModule>(std::move(choice)));
      session.Set(NKMC_AddModule(session.get(), &modules.back()->record(),
                                 modules.back()->choice().serial.c_str(),
                                 modules.back()->choice().slot));
    }
    session.Set(NKMC_SetMarkSource(session.get(), options.mark_source.value_or(0)));
  } else {
    modules.push_back(std::make_unique<OpenModule>(options.module.crate, options.module.slot));
    OpenModule& module = *modules.back();
    SetMarkSources(module.record(), options.sources);
    session.Set(NKMC_SetModule(session.get(), &module.record(), module.choice().serial.c_str(),
                               module.choice().slot));
  }
  if (!options.trigger && !options.output.empty()) SetSecondSignalNote(SecondSignalNote(options));
  const NKMC_Summary summary = Record(session, progress);
  Report(session, options, summary);
  return ExitCodeOf(summary);
}

}  // namespace nkm::tool
