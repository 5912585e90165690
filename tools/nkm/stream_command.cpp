#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "capture_writer.h"
#include "commands.h"
#include "crate_system.h"
#include "earlier_files.h"
#include "event_output.h"
#include "event_windows.h"
#include "exit_codes.h"
#include "fifo_reader.h"
#include "gtkw_save_file.h"
#include "mark_check.h"
#include "number_check.h"
#include "output_target.h"
#include "progress_line.h"
#include "rotating_writer.h"
#include "session_error.h"
#include "standard_output.h"
#include "stop_signal.h"
#include "stream_summary.h"
#include "tool_error.h"
#include "trigger_condition.h"

namespace nkm::tool {

using session::BadPlace;
using session::BadPlaces;
using session::EarlierFilesNote;
using session::EventOutput;
using session::EventRecord;
using session::PacketLoss;
using session::PacketLosses;
using session::StreamEnd;
using session::StreamSummary;
using session::TriggerReport;

namespace {

using Clock = std::chrono::steady_clock;

// A default packet is 50 ms of words: the progress line and a signal are
// looked at between packets, and at 20 M words/s the two buffers stay at 8 MiB.
constexpr double kDefaultPacketSeconds = 0.05;
constexpr int32_t kMaxDefaultPacket = 1 << 20;
// A receive never waits longer than this, so that a signal stops the stream
// at once even while a long packet is filling.
constexpr int kReceiveSliceMs = 100;

capture::Format FormatOf(const StreamOptions& options) {
  if (options.format) {
    if (const auto format = capture::ParseFormat(*options.format)) return *format;
    throw ToolError(kExitUsage,
                    "unknown format \"" + *options.format + "\": " + capture::FormatNamesText());
  }
  const std::string& path = options.output;
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (const auto format = capture::ParseFormat(extension)) return *format;
  }
  return capture::Format::kRaw;
}

std::string RateText(double words_per_second) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f M words/s", words_per_second / 1e6);
  return text;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The split that --split-words or --split-seconds asks for, none without.
std::optional<capture::Rotation> RotationOf(const StreamOptions& options, double rate) {
  if (!options.split_words && !options.split_seconds) return std::nullopt;
  capture::Rotation rotation;
  rotation.keep = options.keep.value_or(0);
  // Seconds of stream time, counted in words at the module's rate, so that a
  // boundary falls between two words and no word is lost or doubled there.
  rotation.words_per_file =
      options.split_words ? *options.split_words
                          : static_cast<uint64_t>(std::llround(*options.split_seconds * rate));
  if (rotation.words_per_file == 0) {
    throw ToolError(kExitUsage, "--split-seconds gives files of no word at this rate");
  }
  return rotation;
}

// What a second signal, which ends nkm at once, leaves of the file.
std::string SecondSignalNote(capture::Format format, const std::string& path, bool split) {
  const std::string named = path == "-" ? std::string("standard output") : "'" + path + "'";
  std::string kept = split ? "the files of " + named + " written so far are kept; the last" : named;
  if (format == capture::Format::kSigrok) {
    kept += path == "-" ? " is cut off short of its zip directory, which nkm repair gives it"
                        : " keeps every entry of samples written and opens";
  } else {
    kept += " keeps what was written";
  }
  return "nkm: a second signal ended nkm at once; " + kept + "; no temporary file is left";
}

// A failed event write ends the stream, as a failed write of a plain capture
// does: quietly when the reader went away. The first end is the one kept.
void EndByEventOutput(const EventOutput& events, StreamSummary& summary) {
  if (summary.end == StreamEnd::kError || summary.end == StreamEnd::kOutputClosed) return;
  summary.end = events.OutputClosed() ? StreamEnd::kOutputClosed : StreamEnd::kError;
  summary.error = events.Error();
}

}  // namespace

int RunStream(const StreamOptions& options) {
  const capture::Format format = FormatOf(options);
  const bool split = options.split_words || options.split_seconds;
  // Numbered files or a save file beside standard output or a device would
  // land in the device's folder, /dev/null-0001.raw: refused.
  if (split && (options.output.empty() || capture::IsStreamOrDevice(options.output))) {
    throw ToolError(
        kExitUsage,
        "--split-words and --split-seconds need -o with a file name, not - or a device");
  }
  if (split && options.trigger) {
    throw ToolError(kExitUsage,
                    "--split-words and --split-seconds do not go with --trigger: each event "
                    "is a file of its own");
  }
  if (options.gtkw && (format != capture::Format::kVcd || options.output.empty() ||
                       capture::IsStreamOrDevice(options.output))) {
    throw ToolError(kExitUsage, "--gtkw needs a vcd file: -o NAME.vcd, not - or a device");
  }
  std::optional<trigger::TriggerCondition> condition;
  if (options.trigger) {
    std::string error;
    condition = trigger::ParseTriggerCondition(*options.trigger, error);
    if (!condition) throw ToolError(kExitUsage, error);
  }
  const FifoReader fifo_reader(options.output, !options.quiet && ::isatty(STDERR_FILENO) == 1);
  OpenModule module(options.module.crate, options.module.slot);
  TModuleRecord& record = module.record();

  record.StreamRate = options.rate;
  SetMarkSources(record, options.sources);
  const int32_t configured = NKM7_Config(&record);
  if (configured == NKM7_ERR_BAD_RATE) {
    throw ToolError(kExitUsage, ModuleLibraryText("rate " + NumberText(options.rate), configured));
  }
  CheckModuleResult("configuring " + module.Name(), configured);
  const double rate = record.StreamRate;
  if (rate != options.rate) {
    std::cerr << "nkm: " << module.Name() << " runs at " << NumberText(rate)
              << " words/s, the nearest rate it has to the " << NumberText(options.rate)
              << " asked\n";
  }

  StreamSummary summary;
  summary.module = module.Name();
  summary.rate = rate;
  std::optional<trigger::EventWindows> windows;
  if (options.trigger) {
    const uint64_t timeout_words =
        options.trigger_timeout
            ? std::max<uint64_t>(
                  1, static_cast<uint64_t>(std::llround(*options.trigger_timeout * rate)))
            : 0;
    windows.emplace(*condition, options.pre, options.post, options.repeat, timeout_words);
    summary.trigger = TriggerReport{*options.trigger,
                                    options.pre,
                                    options.post,
                                    options.repeat,
                                    options.trigger_timeout,
                                    0,
                                    {}};
  }
  // A triggered stream runs until its events are in, or until --words or
  // --seconds when given.
  summary.continuous = options.continuous || (options.seconds && *options.seconds == 0);
  summary.words_asked =
      summary.continuous ? std::numeric_limits<uint64_t>::max()
      : options.words    ? *options.words
      : options.seconds
          ? std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*options.seconds * rate)))
          : std::numeric_limits<uint64_t>::max();
  const int32_t packet = static_cast<int32_t>(std::min<uint64_t>(
      options.packet.value_or(std::clamp<int32_t>(
          static_cast<int32_t>(std::llround(rate * kDefaultPacketSeconds)), 1, kMaxDefaultPacket)),
      summary.words_asked));
  // A packet's words are due over packet / rate seconds; a packet not whole
  // twice that and a second later is short.
  const int timeout_ms = options.timeout_ms.value_or(
      1000 + static_cast<int>(std::min(2000.0 * packet / rate, 600000.0)));

  const bool numbered_events =
      options.trigger && options.repeat != 1 &&
      (format == capture::Format::kVcd || format == capture::Format::kSigrok);
  if ((split || numbered_events) && !options.output.empty() &&
      !capture::IsStreamOrDevice(options.output)) {
    if (const std::string note = EarlierFilesNote(options.output); !note.empty()) {
      std::cerr << "nkm: " << note << "\n" << std::flush;
    }
  }
  const capture::CaptureInfo info{rate, module.choice().serial, module.choice().slot, {}};
  std::unique_ptr<capture::CaptureWriter> writer;
  capture::RotatingWriter* rotating = nullptr;
  std::optional<EventOutput> events;
  if (windows) {
    try {
      events.emplace(format, options.output, info, *options.trigger, options.repeat);
    } catch (const session::SessionError& error) {
      throw ToolError(kExitUsage, error.what());
    }
  } else if (!options.output.empty()) {
    std::string error;
    if (const auto rotation = RotationOf(options, rate)) {
      auto files = capture::RotatingWriter::Open(format, options.output, info, *rotation, error);
      rotating = files.get();
      writer = std::move(files);
    } else {
      writer = capture::OpenCaptureWriter(format, options.output, info, error);
    }
    // The writer's reason names the file already.
    if (!writer) throw ToolError(kExitUsage, error);
    SetSecondSignalNote(SecondSignalNote(format, options.output, rotating != nullptr));
  }

  // One save file serves the numbered files of a split or triggered capture
  // too: gtkwave NAME-0001.vcd NAME.gtkw.
  if (std::string error; options.gtkw && !capture::WriteGtkwSaveFile(options.output, error)) {
    throw ToolError(kExitUsage, error);
  }

  std::vector<uint32_t> data(static_cast<std::size_t>(packet));
  std::vector<uint32_t> marks(static_cast<std::size_t>(packet));
  CheckModuleResult("starting the stream of " + module.Name(), NKM7_StartStreamRead(&record));
  ProgressLine progress(options.quiet);
  const auto started = Clock::now();
  bool fault_seen = false;
  bool write_failed = false;
  const trigger::EventWindows::Sink sink = [&](const trigger::TriggerEvent& event) {
    EventRecord kept;
    if (!events->Write(event, kept)) {
      write_failed = true;
      return false;
    }
    summary.AddEvent(std::move(kept));
    return true;
  };
  // Whether the triggered stream has what it came for, or waited long enough.
  const auto trigger_over = [&] {
    if (!windows) return false;
    if (windows->timed_out()) summary.end = StreamEnd::kTriggerTimeout;
    return windows->done() || windows->timed_out();
  };

  bool triggered_end = false;
  while (summary.words < summary.words_asked && !triggered_end) {
    if (StopSignal() != 0) break;
    const int32_t want =
        static_cast<int32_t>(std::min<uint64_t>(packet, summary.words_asked - summary.words));
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int32_t got = 0;
    bool fault = false;
    // A write that failed or found its reader gone ends the stream before
    // the next packet is waited for, however long that packet takes.
    while (got < want && StopSignal() == 0 && summary.end != StreamEnd::kError &&
           summary.end != StreamEnd::kOutputClosed && !triggered_end) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      const int32_t received =
          NKM7_Recv(&record, data.data() + got, marks.data() + got, want - got,
                    static_cast<int32_t>(std::min<int64_t>(left, kReceiveSliceMs)));
      if (received < 0) {
        summary.end = StreamEnd::kError;
        summary.error = ModuleLibraryText("receiving", received);
        break;
      }
      if (received == 0) continue;
      int32_t good = received;
      const int32_t checked =
          NKM7_ProcessData(&record, data.data() + got, marks.data() + got, &good);
      // Only words the check passed may trigger, and none across a place
      // where words were lost: a lost word is a check failure, never an edge.
      std::size_t scannable = static_cast<std::size_t>(received);
      std::vector<trigger::WordBreak> breaks;
      if (checked == NKM7_ERR_DATA_CHECK) {
        const uint64_t first = summary.words + static_cast<uint64_t>(got);
        const auto first_bad = static_cast<std::size_t>(std::clamp(good, 0, received));
        const auto count = static_cast<std::size_t>(received);
        std::vector<PacketLoss> losses;
        if (const int32_t listed = PacketLosses(record, losses); listed < 0) {
          summary.end = StreamEnd::kError;
          summary.error = ModuleLibraryText("listing the words lost", listed);
          scannable = 0;
        }
        for (const BadPlace& place :
             BadPlaces(std::span(data.data() + got, count), std::span(marks.data() + got, count),
                       first_bad, losses)) {
          summary.AddCheckFailure(first + place.index, place.lost);
          breaks.push_back({place.index, place.word_bad});
        }
        fault = true;
      } else if (checked < 0) {
        summary.end = StreamEnd::kError;
        summary.error = ModuleLibraryText("checking the data", checked);
        scannable = 0;
      }
      if (windows) {
        const auto count = static_cast<std::size_t>(received);
        const auto packet_data = std::span(data.data() + got, count);
        const auto packet_marks = std::span(marks.data() + got, count);
        const bool fed = scannable == count
                             ? windows->Feed(packet_data, packet_marks, breaks, sink)
                             : windows->Feed(packet_data, packet_marks, scannable, sink);
        if (!fed) {
          EndByEventOutput(*events, summary);
        }
        triggered_end = trigger_over();
      }
      got += received;
    }
    // A packet that a signal or an error cut off before its first word is no
    // packet; nor is the rest of one after a triggered stream's last event.
    const bool cut_off = summary.end == StreamEnd::kError ||
                         summary.end == StreamEnd::kOutputClosed || StopSignal() != 0 ||
                         triggered_end;
    if (got > 0 || !cut_off) ++summary.packets;
    if (got > 0) {
      if (writer &&
          !writer->Append(std::span(data.data(), static_cast<std::size_t>(got)),
                          std::span(marks.data(), static_cast<std::size_t>(got))) &&
          summary.end != StreamEnd::kError) {
        summary.end = writer->OutputClosed() ? StreamEnd::kOutputClosed : StreamEnd::kError;
        summary.error = writer->Error();
      }
      summary.AddPacketWords(static_cast<uint64_t>(got), SecondsSince(started));
    }
    if (cut_off) break;
    if (got < want) {
      summary.AddShortPacket(summary.words);
      fault = true;
    }
    fault_seen = fault_seen || fault;
    if (fault && !options.continue_on_error) {
      summary.end = StreamEnd::kStoppedAtFault;
      break;
    }
    if (!progress.Due()) continue;
    if (windows) {
      const double elapsed = SecondsSince(started);
      progress.Show("words " + std::to_string(summary.words) + ", events " +
                    std::to_string(windows->triggers()) + ", " +
                    RateText(elapsed > 0 ? static_cast<double>(summary.words) / elapsed : 0) +
                    ", " + SecondsText(elapsed) + " elapsed" +
                    (summary.check_failures + summary.short_packets > 0 ? ", faults seen" : ""));
    } else {
      const double elapsed = SecondsSince(started);
      const double left = static_cast<double>(summary.words_asked - summary.words) / rate;
      progress.Show(
          "words " + std::to_string(summary.words) +
          (summary.continuous ? std::string() : " of " + std::to_string(summary.words_asked)) +
          ", " + RateText(elapsed > 0 ? static_cast<double>(summary.words) / elapsed : 0) + ", " +
          SecondsText(elapsed) + " elapsed" +
          (summary.continuous ? std::string(", until Ctrl-C")
                              : ", " + SecondsText(left) + " left") +
          (rotating != nullptr ? ", file " + rotating->LastKept() : std::string()) +
          (summary.check_failures + summary.short_packets > 0 ? ", faults seen" : ""));
    }
  }
  progress.Clear();
  NKM7_StopStreamRead(&record);
  fault_seen = fault_seen || summary.check_failures + summary.short_packets > 0;
  if (windows && !write_failed && !windows->Finish(sink)) EndByEventOutput(*events, summary);
  if (events && !events->Finish()) EndByEventOutput(*events, summary);
  if (summary.end == StreamEnd::kComplete && !triggered_end &&
      summary.words < summary.words_asked) {
    summary.end = StreamEnd::kInterrupted;
    summary.signal = StopSignal();
  }
  if (writer) {
    // What is left is the last part-chunk of an sr file and the chunks still
    // being compressed: well under a second at the top rate, yet shown.
    if (progress.shown()) progress.Show("finishing " + options.output);
    const auto stopped = Clock::now();
    if (!writer->Finish() && summary.end != StreamEnd::kError &&
        summary.end != StreamEnd::kOutputClosed) {
      summary.end = writer->OutputClosed() ? StreamEnd::kOutputClosed : StreamEnd::kError;
      summary.error = writer->Error();
    }
    summary.file_complete_seconds = SecondsSince(stopped);
    progress.Clear();
  }
  if (rotating != nullptr) {
    summary.files_written = rotating->FilesWritten();
    summary.first_file_kept = rotating->FirstKept();
    summary.last_file_kept = rotating->LastKept();
  }

  // A reader that went away ends the stream as a filter ends: the summary
  // only when asked for as JSON.
  if (options.json) {
    const std::string json = SummaryJson(summary).dump(2) + "\n";
    if (options.output == "-") {
      std::cerr << json << std::flush;
    } else {
      WriteOut(json);
    }
  } else if (summary.end != StreamEnd::kOutputClosed) {
    std::cerr << SummaryText(summary) << std::flush;
  }
  if (summary.end == StreamEnd::kOutputClosed) return kExitOutputClosed;
  if (summary.end == StreamEnd::kError) return kExitLibrary;
  if (fault_seen) return kExitDataFault;
  // A continuous capture has no other end than a signal.
  if (summary.end == StreamEnd::kInterrupted && !summary.continuous) {
    return kExitSignalBase + summary.signal;
  }
  if (summary.end == StreamEnd::kTriggerTimeout) return kExitNoTrigger;
  return kExitOk;
}

}  // namespace nkm::tool
