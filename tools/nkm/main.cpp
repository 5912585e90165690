// nkm: the NKM crate system on the command line. Lists crates, reads a
// module's port, makes and watches marks, and streams to capture files that
// other tools open, through the two libraries' public C functions only.
#include <CLI/CLI.hpp>
#include <array>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>
#include <string_view>
#include <utility>

#include "address_check.h"
#include "capture_writer.h"
#include "commands.h"
#include "crate_system.h"
#include "exit_codes.h"
#include "nkm/cli/exit_codes.h"
#include "nkm/cli/usage.h"
#include "nkm7api.h"
#include "nkmapi.h"
#include "number_check.h"
#include "standard_output.h"
#include "stop_signal.h"
#include "tool_error.h"

namespace {

using namespace nkm::tool;

constexpr const char* kDescription =
    "nkm: the NKM crate system on the command line.\n\n"
    "Lists the crates a crate server knows, reads an NKM7 module's input port, makes\n"
    "and watches its marks, and streams its words, each packet checked by the\n"
    "module library's data check, to a file that other tools open; `nkm repair`\n"
    "gives an sr file cut short (a pipe's, a killed one's) its directory again.\n\n"
    "CRATE is a crate serial or its index as `nkm list` numbers them; SLOT is 1 to 16.\n"
    "Both may be left out when the server (or the crate) has exactly one NKM7.\n"
    "The server is found as the libraries find it, through NKM_SERVER_ADDRESS and\n"
    "NKM_SERVER_PORT (default 127.0.0.1:7707); --address and --port override them.\n"
    "Data go to standard output or a file, messages to standard error; a progress\n"
    "line is shown on standard error only when it is a terminal and --quiet is not\n"
    "given.\n";

constexpr const char* kExamples =
    "Examples:\n"
    "  nkm list\n"
    "  nkm port NKM-0001 3\n"
    "  nkm marks NKM-0001 3 --second on --watch --seconds 5\n"
    "  nkm stream NKM-0001 3 --rate 1000000 --seconds 2 -o capture.raw\n"
    "  nkm repair capture.sr\n"
    "  nkm --address 127.0.0.1 --port 7707 list --json";

// Each format's line is written here; the list of names is the capture table's.
std::string FormatHelp() {
  return "file format: " + nkm::capture::FormatNamesText() +
         " (default: from the file's extension, else raw).\n"
         "raw: little-endian pairs of 32-bit words (data, mark), the fastest;\n"
         "csv: index, data and mark in hex and the mark's fields; vcd: the 32 inputs and\n"
         "the two mark flags as wires; sr: a sigrok session.\n"
         "raw, and sr on 3 to 4 cores, keep up with the top stream rate of 20 M words/s;\n"
         "each format's writing rate is in docs/capture-formats.md (installed in\n"
         "/usr/share/doc/nkm-tools).";
}

constexpr const char* kTriggerHelp =
    "capture a window around each word that meets COND instead of a fixed\n"
    "number of words. COND is one or more parts, all on the same word, joined by\n"
    "commas as sigrok-cli takes them: inN=0 or inN=1 (line N low or high, N 0 to\n"
    "31), inN=r, inN=f, inN=e (line N rising, falling, either, from the word\n"
    "before), start_mark, second_mark (the word carries that mark; a mark at the\n"
    "module's input counts with --start-source or --second-source external).\n"
    "Only words the data check passed can trigger. Each file holds --pre words,\n"
    "the trigger word and --post words (fewer at the stream's start or end, and\n"
    "it says so); vcd and sr: one file an event, NAME-0001.vcd, ... (NAME itself\n"
    "with --repeat 1), the trigger word named in a comment or the metadata; raw\n"
    "and csv: one file, the windows one after another, indexed in the file's\n"
    "name with .events added (-o events.raw: events.raw.events).\n"
    "Every trigger word is an event, also one inside the window before: windows\n"
    "then overlap and each holds all of its words. The stream ends when --repeat\n"
    "events are in, at --words or --seconds when given, or at a signal.";

// The help and the version go through WriteOut, checked as every other
// output of nkm.
int HelpExit(CLI::App& app, const CLI::ParseError& error) {
  std::ostringstream out;
  std::ostringstream err;
  const int shown = app.exit(error, out, err);
  std::cerr << err.str() << std::flush;
  WriteOut(out.str());
  return shown;
}

// The most words kept on either side of a trigger word: the buffer holds
// about twice pre + post words, 16 bytes each (256 MiB at this bound).
constexpr uint64_t kMaxWindowSide = uint64_t{1} << 23;

void AddModuleArguments(CLI::App& command, ModuleArguments& module) {
  command.add_option("crate", module.crate, "crate serial or index (nkm list)");
  command.add_option("slot", module.slot, "slot 1 to 16 of the NKM7")->check(CLI::Range(1, 16));
}

// The mark sources as the window's source lists name them, in their order.
constexpr std::array<std::pair<std::string_view, int32_t>, 3> kMarkSources{{
    {"internal", NKM7_MARK_INTERNAL},
    {"internal-output", NKM7_MARK_INTERNAL_OUTPUT},
    {"external", NKM7_MARK_EXTERNAL},
}};

CLI::Option* AddMarkSourceOption(CLI::App& command, const std::string& name,
                                 std::optional<std::string>& source, const std::string& help) {
  return command.add_option(name, source, help)
      ->check(CLI::IsMember({"internal", "internal-output", "external"}));
}

std::optional<int32_t> MarkSourceCode(const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  // The option's check has taken only these names.
  for (const auto& [name, code] : kMarkSources) {
    if (name == *source) return code;
  }
  return std::nullopt;
}

void OverrideServer(const std::optional<std::string>& address, const std::optional<int>& port) {
  // The libraries read the server from the environment when a record is
  // initialised; the options take its place, for both libraries alike.
  // Set before any thread of the libraries runs.
  if (address) {
    ::setenv("NKM_SERVER_ADDRESS", address->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    NoteAddressFromOption();
  }
  if (port)
    ::setenv("NKM_SERVER_PORT", std::to_string(*port).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

int Run(int argc, char** argv) {
  CLI::App app{kDescription, "nkm"};
  app.require_subcommand(1);
  app.failure_message(nkm::cli::UsageLine);
  app.fallthrough();
  app.footer(nkm::cli::ExitCodesHelp() + "\n" + kExamples);
  app.set_version_flag("--version", std::string("nkm ") + NKM_TOOL_VERSION + "\nlibnkmapi " +
                                        NKM_Version() + "\nlibnkm7api " + NKM7_Version());
  std::optional<std::string> address;
  std::optional<int> port;
  app.add_option("--address", address,
                 "crate server address: IPv4, IPv6 or a host name (default: NKM_SERVER_ADDRESS)")
      ->check(ServerAddress());
  app.add_option("--port", port, "crate server port (default: NKM_SERVER_PORT or 7707)")
      ->check(CLI::Range(1, 65535));

  ListOptions list_options;
  auto* list = app.add_subcommand("list", "the crates the server knows, their slots and codes");
  list->add_flag("--json", list_options.json, "print the same as JSON");
  list->footer(
      "Each crate with its index and serial, then its non-empty slots with their\n"
      "module-type codes, NKM7 modules marked. --json lists all 16 slots of each.\n\n"
      "Examples:\n"
      "  nkm list\n"
      "  nkm list --json | jq -r '.crates[].serial'");

  PortOptions port_options;
  auto* port_command = app.add_subcommand("port", "read the module's 32-bit input port");
  AddModuleArguments(*port_command, port_options.module);
  port_command->add_option("--every", port_options.every_ms, "read again every MS milliseconds")
      ->check(CLI::Range(1, 3600000));
  port_command
      ->add_option("--count", port_options.count,
                   "number of reads (default 1, or until Ctrl-C with --every)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 48));
  port_command->add_flag("--json", port_options.json, "one JSON object a read");
  port_command->add_flag("--quiet", port_options.quiet, "no progress line");
  port_command->footer(
      "Each read is one line: the word in hex, in binary by nibble, and Port 1 (bits\n"
      "0..7) to Port 4 (bits 24..31), high nibble first, as the window shows them.\n\n"
      "Examples:\n"
      "  nkm port NKM-0001 3\n"
      "  nkm port NKM-0001 3 --every 100 --count 50 --json");

  MarksOptions marks_options;
  auto* marks = app.add_subcommand("marks", "make start marks, switch and watch second marks");
  AddModuleArguments(*marks, marks_options.module);
  marks->add_flag("--start", marks_options.start, "make one start mark");
  std::optional<std::string> second;
  marks->add_option("--second", second, "switch the second marks on or off")
      ->check(CLI::IsMember({"on", "off"}));
  std::optional<std::string> marks_start_source;
  std::optional<std::string> marks_second_source;
  std::optional<std::string> mode;
  AddMarkSourceOption(*marks, "--start-source", marks_start_source,
                      "start-mark source: internal (--start makes the mark), internal-output\n"
                      "(and passes it to the module's output) or external (marks come from the\n"
                      "module's input only, --start makes none)");
  auto* second_source = AddMarkSourceOption(
      *marks, "--second-source", marks_second_source,
      "second-mark source: internal, internal-output or external (marks from the\n"
      "input only, counted while the second marks are on)");
  AddMarkSourceOption(*marks, "--mode", mode, "second-mark source, as --second-source")
      ->excludes(second_source);
  marks->add_flag("--watch", marks_options.watch,
                  "print the start- and second-mark counters every 100 ms; a port read\n"
                  "each time ends the watch (exit 3) when the server is lost or frozen");
  marks->add_option("--seconds", marks_options.seconds, "watch this long (default: until Ctrl-C)")
      ->check(PositiveUpTo(kMaxSeconds));
  marks->add_flag("--json", marks_options.json, "one JSON object a line");
  marks->footer(
      "The sources are set first (the module takes both at once: one not given is\n"
      "internal, as at every open), then the second marks switched, then the start\n"
      "mark made; then the two counters are printed, once or, with --watch, every\n"
      "100 ms. External marks are counted while the module stays open, so watch\n"
      "them (on the demo server nkm-crate-ctl mark start or second makes one).\n\n"
      "Examples:\n"
      "  nkm marks NKM-0001 3 --start\n"
      "  nkm marks NKM-0001 3 --mode internal --second on --watch --seconds 3\n"
      "  nkm marks NKM-0001 3 --start-source external --start --watch --seconds 1");

  StreamOptions stream_options;
  auto* stream = app.add_subcommand("stream", "stream the module's words, check them, record them");
  AddModuleArguments(*stream, stream_options.module);
  stream->add_option("--rate", stream_options.rate, "words per second")
      ->required()
      ->check(NumberFrom(NKM7_MIN_STREAM_RATE, NKM7_MAX_STREAM_RATE));
  auto* words = stream->add_option("--words", stream_options.words, "stream this many words")
                    ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 48));
  auto* seconds = stream
                      ->add_option("--seconds", stream_options.seconds,
                                   "stream this long (rate times seconds words); 0 is --continuous")
                      ->check(NonNegativeUpTo(kMaxSeconds))
                      ->excludes(words);
  words->excludes(seconds);
  auto* continuous =
      stream->add_flag("--continuous", stream_options.continuous,
                       "stream until SIGINT or SIGTERM, which is then its end (exit 0)");
  continuous->excludes(words)->excludes(seconds);
  words->excludes(continuous);
  seconds->excludes(continuous);
  auto* split_words =
      stream
          ->add_option("--split-words", stream_options.split_words,
                       "start a new numbered file (FILE-0001.ext, ...) every N words")
          ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 48));
  auto* split_seconds =
      stream
          ->add_option("--split-seconds", stream_options.split_seconds,
                       "start a new numbered file every S seconds of stream (S times the\n"
                       "rate words)")
          ->check(PositiveUpTo(kMaxSeconds))
          ->excludes(split_words);
  split_words->excludes(split_seconds);
  stream
      ->add_option("--keep", stream_options.keep,
                   "keep only the newest K numbered files, removing the oldest (a ring)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32));
  stream->add_option("-o,--output", stream_options.output,
                     "file to write the words to, - for standard output (default: none, the\n"
                     "words are only checked)");
  stream->add_option("--format", stream_options.format, FormatHelp())
      ->check(CLI::IsMember(nkm::capture::FormatNames()));
  stream
      ->add_option("--packet", stream_options.packet,
                   "words a packet, each checked as one (default: 50 ms of words)")
      ->check(CLI::Range(1, 1 << 24));
  stream
      ->add_option("--timeout", stream_options.timeout_ms,
                   "ms a packet may take before it counts as short (default: twice its\n"
                   "length and a second)")
      ->check(CLI::Range(1, 600000));
  std::string on_error = "stop";
  stream
      ->add_option("--on-error", on_error,
                   "stop at the first data-check failure or short packet, or continue\n"
                   "recording")
      ->capture_default_str()
      ->check(CLI::IsMember({"stop", "continue"}));
  std::optional<std::string> stream_start_source;
  std::optional<std::string> stream_second_source;
  AddMarkSourceOption(*stream, "--start-source", stream_start_source,
                      "start-mark source the module is set to for the stream: internal (the\n"
                      "default), internal-output or external (start marks from its input only)");
  AddMarkSourceOption(*stream, "--second-source", stream_second_source,
                      "second-mark source for the stream, likewise; second marks come while\n"
                      "another client keeps them on (nkm marks --second on --watch)");
  auto* trigger =
      stream->add_option("--trigger", stream_options.trigger, kTriggerHelp)->type_name("COND");
  stream->add_option("--pre", stream_options.pre, "words kept before each trigger word")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{0}, kMaxWindowSide))
      ->needs(trigger);
  stream->add_option("--post", stream_options.post, "words kept after each trigger word")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{0}, kMaxWindowSide))
      ->needs(trigger);
  stream
      ->add_option("--repeat", stream_options.repeat,
                   "events to capture, each trigger word one (0: until stopped)")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{0}, uint64_t{1} << 48))
      ->needs(trigger);
  stream
      ->add_option("--trigger-timeout", stream_options.trigger_timeout,
                   "end with exit code 4 when this many seconds of the stream's words pass\n"
                   "without a trigger word: from the start, then from each trigger word (or\n"
                   "its window's end when later, so that no window is cut short)")
      ->check(PositiveUpTo(kMaxSeconds))
      ->needs(trigger);
  stream->add_flag("--gtkw", stream_options.gtkw,
                   "with a vcd file NAME.vcd, also NAME.gtkw: a GTKWave save file that shows\n"
                   "in0..in31 as one word, data[31:0] in hex (gtkwave NAME.vcd NAME.gtkw;\n"
                   "for numbered files gtkwave NAME-0001.vcd NAME.gtkw)");
  stream->add_flag("--json", stream_options.json,
                   "the summary as JSON on standard output (standard error with -o -)");
  stream->add_flag("--quiet", stream_options.quiet, "no progress line");
  stream->footer(
      "Every packet goes through NKM7_ProcessData. At the end a summary on standard\n"
      "error: words, packets, the rate held, short packets and data-check failures\n"
      "with their word positions (word 0 is the stream's first) and the words lost\n"
      "before each, whatever their number (NKM7_LostWords). Ctrl-C or SIGTERM\n"
      "stops the stream cleanly: the file is finished and readable; a second signal\n"
      "ends nkm at once. Each packet is written as it comes: to a pipe or terminal\n"
      "at once, to a plain file within 100 ms (an sr file an entry at a time: 2^20\n"
      "words, or at first 1 to 2 s of a slower stream); a FIFO with no reader yet\n"
      "is waited for before the module is opened.\n\n"
      "Captures without an end: --continuous (or --seconds 0) records until SIGINT or\n"
      "SIGTERM, which is then its normal end (exit 0). --split-words N or\n"
      "--split-seconds S writes FILE-0001.ext, FILE-0002.ext, ... of N words (S times\n"
      "the rate) each, every one a whole file of its format (an sr that sigrok-cli\n"
      "opens, a vcd or csv with its header), the files in order holding each word\n"
      "once; --keep K removes the oldest beyond the newest K (a ring). The summary\n"
      "names the first and last file kept. Numbered files of an earlier capture to\n"
      "the same name are named at the start and kept: this one writes over only\n"
      "the numbers it reaches. An sr file is written as the stream comes (its\n"
      "chunks deflated on worker threads) and is complete well within a second of\n"
      "the stream's end.\n\n"
      "Standard output or a device (-o -, /dev/null, a FIFO) gets no file beside\n"
      "it: --split-words, --split-seconds, --gtkw and a triggered vcd or sr capture\n"
      "with --repeat other than 1 are refused there; a triggered raw or csv capture\n"
      "writes its windows there and no index of events. A vcd or sr event file that\n"
      "cannot be made fails at the start, not at the first event. In --json a byte\n"
      "of a file name that is not UTF-8 is written \\xHH.\n\n"
      "Examples:\n"
      "  nkm stream NKM-0001 3 --rate 1000000 --seconds 2 -o capture.raw\n"
      "  nkm stream NKM-0001 3 --rate 20000 --words 200000 -o capture.vcd --gtkw\n"
      "  nkm stream NKM-0002 10 --rate 100000 --seconds 5 --on-error continue --json -o run.csv\n"
      "  nkm stream NKM-0001 3 --rate 1000 --words 10000 -o - | od -A d -t x4 | head\n"
      "  nkm stream NKM-0001 3 --rate 1000000 --seconds 6 --split-seconds 2 -o part.sr\n"
      "  timeout --foreground --preserve-status -s INT 5 nkm stream NKM-0001 3 \\\n"
      "      --rate 1000000 --continuous --split-seconds 1 --keep 3 -o ring.raw\n"
      "  nkm stream NKM-0001 3 --rate 100000 --trigger in3=r,in5=1 --post 900 -o event.vcd\n"
      "  nkm stream NKM-0001 4 --rate 1000000 --trigger in12=r --repeat 5 --post 9000 -o "
      "events.raw --json\n"
      "  nkm stream NKM-0001 3 --rate 100000 --trigger in20=r --trigger-timeout 2  # code 4");

  RepairOptions repair_options;
  auto* repair = app.add_subcommand(
      "repair", "give an sr (zip) capture file its directory again, from its entries");
  repair->add_option("file", repair_options.file, "the sr file")->required();
  repair->add_option("-o,--output", repair_options.output,
                     "write the repaired file here and leave FILE as it was");
  repair->footer(
      "An sr file that nkm writes to a plain file opens at every moment, also after a\n"
      "kill or a full disk. One written to a pipe or a file opened to append gets its\n"
      "directory only at its end, and a kill inside the write of a directory can cut\n"
      "it: such a file opens nowhere. repair reads the entries from the file's start,\n"
      "keeps each that is whole (all its bytes there, inflating to its CRC and size)\n"
      "up to the first that is not, and writes their directory after them: in the\n"
      "file itself, cut after it, or with -o in a new file. A file that opens as it\n"
      "is is left as it was. One line on standard output says what was kept.\n\n"
      "Examples:\n"
      "  nkm repair capture.sr\n"
      "  head -c -100 capture.sr > cut.sr\n"
      "  nkm repair cut.sr -o whole.sr\n"
      "  nkm repair cut.sr");

  try {
    app.parse(argc, argv);
    if (stream->parsed() && !stream_options.words && !stream_options.seconds &&
        !stream_options.continuous && !stream_options.trigger) {
      throw CLI::RequiredError("--words, --seconds, --continuous or --trigger");
    }
    if (stream->parsed() && stream_options.keep && !stream_options.split_words &&
        !stream_options.split_seconds) {
      throw CLI::ValidationError("--keep", "needs --split-words or --split-seconds");
    }
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return HelpExit(app, error);
    return nkm::cli::UsageExit(app, error);
  }
  OverrideServer(address, port);
  CatchStopSignals();

  if (list->parsed()) return RunList(list_options);
  if (port_command->parsed()) return RunPort(port_options);
  if (marks->parsed()) {
    if (second) marks_options.second = *second == "on";
    marks_options.sources = {MarkSourceCode(marks_start_source),
                             MarkSourceCode(marks_second_source ? marks_second_source : mode)};
    return RunMarks(marks_options);
  }
  if (repair->parsed()) return RunRepair(repair_options);
  stream_options.sources = {MarkSourceCode(stream_start_source),
                            MarkSourceCode(stream_second_source)};
  stream_options.continue_on_error = on_error == "continue";
  return RunStream(stream_options);
}

}  // namespace

int main(int argc, char** argv) {
  // Building the command line can throw too (out of memory); nothing escapes.
  int exit_code = kExitLibrary;
  try {
    exit_code = Run(argc, argv);
  } catch (const ToolError& error) {
    // A reader gone from standard output ends nkm without a line.
    if (*error.what() != '\0') std::cerr << "nkm: " << error.what() << "\n";
    exit_code = error.exit_code();
  } catch (const std::exception& error) {
    std::cerr << "nkm: " << error.what() << "\n";
  } catch (...) {
    std::cerr << "nkm: an unknown error\n";
  }
  const std::string close_error = CloseStandardOutput();
  if (!close_error.empty()) {
    std::cerr << "nkm: " << close_error << "\n";
    if (exit_code == kExitOk) exit_code = kExitLibrary;
  }
  return exit_code;
}
