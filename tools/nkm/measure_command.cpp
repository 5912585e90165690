// nkm measure: the timing of each line, of a module recorded for the purpose
// or of a capture file, measured by the capture library's session.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "capture_file_words.h"
#include "capture_session.h"
#include "commands.h"
#include "crate_system.h"
#include "exit_codes.h"
#include "nkmcapture.h"
#include "standard_output.h"
#include "stop_signal.h"
#include "tool_error.h"

namespace nkm::tool {

namespace {

std::string Words(bool have, uint64_t words) {
  return have ? std::to_string(words) : "-";
}

// `decimals` is the number of digits after the point, so 0.5 with 4 gives "0.5000". The value is
// evaluated even when `have` is false, so a caller with a JSON null has to pass some number in its
// place.
std::string Fixed(bool have, double value, int decimals) {
  if (!have) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// One row a line, widths in words; the histograms after the table.
std::string Table(const nlohmann::ordered_json& all) {
  std::ostringstream out;
  char row[512];
  // These widths repeat those of the row format in the loop below; a column changed in one has to
  // change in the other, or the headings no longer stand over their figures.
  std::snprintf(row, sizeof row, "%4s %9s %9s %14s %11s %13s %11s %7s %9s %9s %9s %9s %8s %11s\n",
                "line", "rising", "falling", "frequency_hz", "period_min", "period_mean",
                "period_max", "duty", "high_min", "high_max", "low_min", "low_max", "glitches",
                "since_edge");
  out << row;
  for (const nlohmann::ordered_json& line : all["lines"]) {
    // A width that was not measured is null in the JSON, and get<uint64_t>() throws on null, so
    // null is turned into "-" first.
    const auto words = [&](const char* key) {
      return line[key].is_null() ? std::string("-") : std::to_string(line[key].get<uint64_t>());
    };
    // Without a whole period the frequency and the mean show "-". The mean is read only when there
    // is a period, but `frequency_hz` is read for every line and so has to be a number even then.
    const bool periods = line["periods"].get<uint64_t>() > 0;
    std::snprintf(
        row, sizeof row, "%4d %9s %9s %14s %11s %13s %11s %7s %9s %9s %9s %9s %8s %11s\n",
        line["line"].get<int>(), Words(true, line["rising"]).c_str(),
        Words(true, line["falling"]).c_str(),
        Fixed(periods, line["frequency_hz"].get<double>(), 3).c_str(),
        words("period_min_words").c_str(),
        Fixed(periods, periods ? line["period_mean_words"].get<double>() : 0, 2).c_str(),
        words("period_max_words").c_str(),
        Fixed(!line["duty"].is_null(), line["duty"].is_null() ? 0 : line["duty"].get<double>(), 4)
            .c_str(),
        words("high_min_words").c_str(), words("high_max_words").c_str(),
        words("low_min_words").c_str(), words("low_max_words").c_str(),
        Words(true, line["glitches"]).c_str(), Words(true, line["words_since_edge"]).c_str());
    out << row;
  }
  for (const nlohmann::ordered_json& line : all["lines"]) {
    // The first line without a histogram ends the loop: histograms are switched on for the session
    // as a whole, not line by line.
    if (!line.contains("high_histogram")) break;
    for (const char* key : {"high_histogram", "low_histogram"}) {
      out << "line " << line["line"].get<int>() << " " << (key[0] == 'h' ? "high" : "low")
          << " widths:";
      const nlohmann::ordered_json& bins = line[key];
      if (bins.empty()) out << " none";
      for (std::size_t b = 0; b < bins.size(); ++b) {
        if (bins[b].get<uint64_t>() == 0) continue;
        // Bin b holds the widths from 2^b to 2^(b+1) - 1: bin 0 prints as "1-1", bin 3 as "8-15".
        // For b = 63 the shifted 2 wraps to 0, and taking 1 away gives the largest 64-bit number,
        // still the right upper end.
        out << " " << (uint64_t{1} << b) << "-" << ((uint64_t{2} << b) - 1) << ":"
            << bins[b].get<uint64_t>();
      }
      out << "\n";
    }
  }
  return out.str();
}

// The first call, with no buffer, only asks for the length; the second fills a buffer one byte
// longer, for the terminating zero that the last resize drops. Both commands come here after their
// session has ended, so no words are fed between the two calls.
std::string MeasurementJson(const CaptureSession& session) {
  const int32_t length = NKMC_MeasurementJson(session.get(), nullptr, 0);
  if (length < 0) throw ToolError(kExitLibrary, NKMC_ResultMessage(length));
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  NKMC_MeasurementJson(session.get(), text.data(), text.size());
  text.resize(static_cast<std::size_t>(length));
  return text;
}

void Report(const CaptureSession& session, const MeasureOptions& options,
            const std::string& source) {
  nlohmann::ordered_json all = nlohmann::ordered_json::parse(MeasurementJson(session));
  if (options.json) {
    all["source"] = source;
    WriteOut(all.dump(2) + "\n");
    return;
  }
  // The heading goes to standard error, so that standard output holds nothing but the table. A
  // rate of 0 leaves out the "at ... words/s".
  std::cerr << source << ": " << all["words"].get<uint64_t>() << " words"
            << (all["rate"].get<double>() > 0 ? " at " + Fixed(true, all["rate"], 0) + " words/s"
                                              : std::string())
            << "\n"
            << std::flush;
  WriteOut(Table(all));
}

// "0-31", "3", "0,4-7" as a mask of lines; a usage error names anything else.
uint32_t LineMask(const std::string& text) {
  // Each part is ORed in, so repeats and overlaps change nothing: "0,4-7" gives 0x01 | 0xF0 =
  // 0xF1. An empty part, as in "" or "3,", is refused, so the mask returned has at least one line.
  uint32_t mask = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t comma = text.find(',', from);
    const std::string part = text.substr(from, comma == std::string::npos ? comma : comma - from);
    // The length and the digits are checked before std::stoi, which therefore can neither throw
    // nor overflow. "0" passes, while "07", "+7" and " 7" do not.
    const auto line = [](const std::string& digits, int& value) {
      if (digits.empty() || digits.size() > 2 ||
          digits.find_first_not_of("0123456789") != std::string::npos ||
          (digits.size() == 2 && digits[0] == '0')) {
        return false;
      }
      value = std::stoi(digits);
      return value < 32;
    };
    const std::size_t dash = part.find('-');
    int first = 0;
    int last = 0;
    // A single number is parsed into both ends, so the loop below sets one bit. "7-4" fails on the
    // order of its ends, and "1-2-3" because "2-3" is not all digits.
    const bool ok = dash == std::string::npos
                        ? line(part, first) && line(part, last)
                        : line(part.substr(0, dash), first) && line(part.substr(dash + 1), last) &&
                              first <= last;
    if (!ok) {
      throw ToolError(kExitUsage, "--lines: '" + part +
                                      "' is no line or range of lines 0 to 31 (as 0-31, 3, 0,4-7)");
    }
    for (int k = first; k <= last; ++k) mask |= 1u << k;
    if (comma == std::string::npos) return mask;
    from = comma + 1;
  }
}

// Both callers set this before their session starts or begins. A glitch width that was not given
// is passed as 0.
void SetMeasure(const CaptureSession& session, const MeasureOptions& options) {
  session.Set(NKMC_SetMeasure(session.get(), LineMask(options.lines), options.glitch.value_or(0),
                              options.histogram ? 1 : 0));
}

// Settings come first and the module is opened after them, so a bad option is reported without
// touching the crate. The figures are printed before the exit code is chosen, except when the
// library itself reports an error.
int MeasureModule(const MeasureOptions& options) {
  if (!options.words && !options.seconds) {
    throw ToolError(kExitUsage, "nkm measure of a module needs --seconds or --words");
  }
  CaptureSession session;
  session.Set(NKMC_SetRate(session.get(), options.rate));
  if (options.words) session.Set(NKMC_SetWords(session.get(), *options.words));
  if (options.seconds) session.Set(NKMC_SetSeconds(session.get(), *options.seconds));
  SetMeasure(session, options);
  OpenModule module(options.module.crate, options.module.slot);
  session.Set(NKMC_SetModule(session.get(), &module.record(), module.choice().serial.c_str(),
                             module.choice().slot));
  SetStoppedSession(session.get());
  try {
    session.Start();
  } catch (...) {
    // The session is destroyed as the exception leaves this function, so the pointer registered
    // above must be withdrawn first.
    SetStoppedSession(nullptr);
    throw;
  }
  // A signal caught before the stream was running is handed to the session here, so that it still
  // stops a stream that has only just started.
  if (const int signal_number = StopSignal(); signal_number != 0) {
    NKMC_Stop(session.get(), signal_number);
  }
  const int32_t ended = session.Wait();
  SetStoppedSession(nullptr);
  const NKMC_Summary summary = session.Summary();
  if (ended < 0) throw ToolError(kExitLibrary, session.ErrorText());
  // A stream cut short by a fault or a signal measured less than was asked:
  // the figures are still told, the exit code says why.
  if (summary.End == NKMC_END_STOPPED_AT_FAULT) {
    std::cerr << "nkm: " << session.SummaryText() << std::flush;
  }
  Report(session, options, module.Name());
  // A data fault outranks a signal: a stream that had a failed check and was then stopped by hand
  // still returns kExitDataFault.
  if (summary.CheckFailures + summary.ShortPackets > 0) return kExitDataFault;
  if (summary.End == NKMC_END_STOPPED && summary.Signal != 0) {
    return kExitSignalBase + summary.Signal;
  }
  return kExitOk;
}

// The file reader drives the measurement through two callbacks: `begin` sets up the session once
// the rate is known, and `take` feeds it the words. The path arrives in the crate argument, which
// NamesCaptureFile has found to be set.
int MeasureFile(const MeasureOptions& options) {
  if (options.module.slot || options.words || options.seconds) {
    throw ToolError(kExitUsage,
                    "nkm measure FILE takes no SLOT, --seconds or --words: the whole file is "
                    "measured");
  }
  const std::string& path = *options.module.crate;
  CaptureSession session;
  int32_t fed = NKMC_OK;
  // This waits for the reader because the rate may come from the file. The settings go in before
  // NKMC_Begin, and continuing on errors lets the measurement go on past the gaps that `take`
  // reports.
  const auto begin = [&](double rate) {
    session.Set(NKMC_SetRate(session.get(), rate));
    session.Set(NKMC_SetOnError(session.get(), NKMC_ON_ERROR_CONTINUE));
    SetMeasure(session, options);
    session.Set(NKMC_Begin(session.get()));
  };
  uint64_t breaks = 0;
  FileWords words;
  words.begin = [&](std::optional<double> rate) {
    // --rate wins over the rate in the file; 0 counts as not given, and then the file has to hold
    // one.
    if (options.rate <= 0 && !rate) {
      throw ToolError(kExitUsage, path + ": a raw capture holds no rate: give --rate");
    }
    begin(options.rate > 0 ? options.rate : *rate);
  };
  words.take = [&](std::span<const uint32_t> data, std::span<const uint32_t> marks, uint64_t lost) {
    // Throwing is the way out of ReadCaptureFile in mid-file; no report is printed then, and the
    // message is empty.
    if (const int signal_number = StopSignal(); signal_number != 0) {
      throw ToolError(kExitSignalBase + signal_number, "");
    }
    // The gap lies before this call's words, so it is fed first. A gap of 5 words adds one to
    // `breaks` and passes 5 to the session.
    if (lost > 0) {
      ++breaks;
      session.Set(NKMC_FeedFault(session.get(), lost, 0));
    }
    // After a feed that does not return NKMC_OK, later words are skipped while the file is read to
    // its end; a negative result is thrown after that.
    if (!data.empty() && fed == NKMC_OK) {
      fed = NKMC_Feed(session.get(), data.data(), marks.data(), data.size());
    }
  };
  ReadCaptureFile(path, words);
  if (fed < 0) throw ToolError(kExitLibrary, session.ErrorText());
  session.Set(NKMC_End(session.get()));
  if (breaks > 0) {
    std::cerr << "nkm: " << path << ": words were lost at " << breaks
              << " places (the time-mark counter skips); no pulse is measured across them\n";
  }
  Report(session, options, path);
  return kExitOk;
}

}  // namespace

// A dot or a slash makes the argument a file: "run.sr" and "./run" are files, "run" is a crate.
// With a slot given, even "a.b" is a crate.
bool NamesCaptureFile(const ModuleArguments& module) {
  return module.crate && !module.slot &&
         (module.crate->find('.') != std::string::npos ||
          module.crate->find('/') != std::string::npos);
}

// Only the throw of this first LineMask matters; SetMeasure parses the text again for the mask.
int RunMeasure(const MeasureOptions& options) {
  LineMask(options.lines);  // refused before the crate is asked anything
  return NamesCaptureFile(options.module) ? MeasureFile(options) : MeasureModule(options);
}

}  // namespace nkm::tool
