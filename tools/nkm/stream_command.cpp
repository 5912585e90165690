#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

#include "capture/capture_writer.h"
#include "commands.h"
#include "crate_system.h"
#include "exit_codes.h"
#include "mark_check.h"
#include "progress_line.h"
#include "standard_output.h"
#include "stop_signal.h"
#include "stream_summary.h"
#include "tool_error.h"

namespace nkm::tool {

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
    throw ToolError(kExitUsage, "unknown format \"" + *options.format + "\": raw, csv, vcd or sr");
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

std::string RateNumber(double words_per_second) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", words_per_second);
  return text;
}

std::string RateText(double words_per_second) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f M words/s", words_per_second / 1e6);
  return text;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int RunStream(const StreamOptions& options) {
  const capture::Format format = FormatOf(options);
  OpenModule module(options.module.crate, options.module.slot);
  TModuleRecord& record = module.record();

  record.StreamRate = options.rate;
  const int32_t configured = NKM7_Config(&record);
  if (configured == NKM7_ERR_BAD_RATE) {
    throw ToolError(kExitUsage, ModuleLibraryText("rate " + RateNumber(options.rate), configured));
  }
  CheckModuleResult("configuring " + module.Name(), configured);
  const double rate = record.StreamRate;
  if (rate != options.rate) {
    std::cerr << "nkm: " << module.Name() << " runs at " << RateNumber(rate)
              << " words/s, the nearest rate it has to the " << RateNumber(options.rate)
              << " asked\n";
  }

  StreamSummary summary;
  summary.module = module.Name();
  summary.rate = rate;
  summary.words_asked =
      options.words
          ? *options.words
          : std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*options.seconds * rate)));
  const int32_t packet = static_cast<int32_t>(std::min<uint64_t>(
      options.packet.value_or(std::clamp<int32_t>(
          static_cast<int32_t>(std::llround(rate * kDefaultPacketSeconds)), 1, kMaxDefaultPacket)),
      summary.words_asked));
  // A packet's words are due over packet / rate seconds; a packet not whole
  // twice that and a second later is short.
  const int timeout_ms = options.timeout_ms.value_or(
      1000 + static_cast<int>(std::min(2000.0 * packet / rate, 600000.0)));

  std::unique_ptr<capture::CaptureWriter> writer;
  if (!options.output.empty()) {
    std::string error;
    writer = capture::OpenCaptureWriter(
        format, options.output, {rate, module.choice().serial, module.choice().slot}, error);
    // The writer's reason names the file already.
    if (!writer) throw ToolError(kExitUsage, error);
  }

  std::vector<uint32_t> data(static_cast<std::size_t>(packet));
  std::vector<uint32_t> marks(static_cast<std::size_t>(packet));
  CheckModuleResult("starting the stream of " + module.Name(), NKM7_StartStreamRead(&record));
  ProgressLine progress(options.quiet);
  const auto started = Clock::now();
  bool fault_seen = false;

  while (summary.words < summary.words_asked) {
    if (StopSignal() != 0) break;
    const int32_t want =
        static_cast<int32_t>(std::min<uint64_t>(packet, summary.words_asked - summary.words));
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int32_t got = 0;
    bool fault = false;
    while (got < want && StopSignal() == 0 && summary.end != StreamEnd::kError) {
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
      if (checked == NKM7_ERR_DATA_CHECK) {
        const uint64_t first = summary.words + static_cast<uint64_t>(got);
        const auto first_bad = static_cast<std::size_t>(std::clamp(good, 0, received));
        summary.AddCheckFailure(first + first_bad);
        if (first_bad < static_cast<std::size_t>(received)) {
          const auto count = static_cast<std::size_t>(received);
          for (const std::size_t bad :
               LaterBadWords(std::span(data.data() + got, count),
                             std::span(marks.data() + got, count), first_bad)) {
            summary.AddCheckFailure(first + bad);
          }
        }
        fault = true;
      } else if (checked < 0) {
        summary.end = StreamEnd::kError;
        summary.error = ModuleLibraryText("checking the data", checked);
      }
      got += received;
    }
    // A packet that a signal or an error cut off before its first word is no packet.
    const bool cut_off = summary.end == StreamEnd::kError ||
                         summary.end == StreamEnd::kOutputClosed || StopSignal() != 0;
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
    if (progress.Due()) {
      const double elapsed = SecondsSince(started);
      const double left = static_cast<double>(summary.words_asked - summary.words) / rate;
      progress.Show("words " + std::to_string(summary.words) + " of " +
                    std::to_string(summary.words_asked) + ", " +
                    RateText(elapsed > 0 ? static_cast<double>(summary.words) / elapsed : 0) +
                    ", " + SecondsText(elapsed) + " elapsed, " + SecondsText(left) + " left" +
                    (summary.check_failures + summary.short_packets > 0 ? ", faults seen" : ""));
    }
  }
  progress.Clear();
  NKM7_StopStreamRead(&record);
  fault_seen = fault_seen || summary.check_failures + summary.short_packets > 0;
  if (summary.end == StreamEnd::kComplete && summary.words < summary.words_asked) {
    summary.end = StreamEnd::kInterrupted;
    summary.signal = StopSignal();
  }
  if (writer && !writer->Finish() && summary.end != StreamEnd::kError &&
      summary.end != StreamEnd::kOutputClosed) {
    summary.end = writer->OutputClosed() ? StreamEnd::kOutputClosed : StreamEnd::kError;
    summary.error = writer->Error();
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
  if (summary.end == StreamEnd::kInterrupted) return kExitSignalBase + summary.signal;
  return kExitOk;
}

}  // namespace nkm::tool
