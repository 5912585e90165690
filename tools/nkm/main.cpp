// nkm: the NKM crate system on the command line. Lists crates, reads a
// module's port, makes and watches marks, and streams to capture files that
// other tools open, through the two libraries' public C functions only.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "address_check.h"
#include "command_line_parts.h"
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
#include "stream_command_line.h"
#include "tool_error.h"

namespace {

using namespace nkm::tool;

constexpr const char* kDescription =
    "nkm: the NKM crate system on the command line.\n\n"
    "Lists the crates a crate server knows, reads an NKM7 module's input port, makes\n"
    "and watches its marks, and streams its words, each packet checked by the\n"
    "module library's data check, to a file that other tools open; `nkm repair`\n"
    "gives an sr file cut short (a pipe's, a killed one's) its directory again;\n"
    "`nkm measure` gives the timing of each line, of a module or a capture file.\n\n"
    "CRATE is a crate serial or its index as `nkm list` numbers them; SLOT is 1 to 16.\n"
    "Both may be left out when the server (or the crate) has exactly one NKM7.\n"
    "The server is found as the libraries find it, through NKM_SERVER_ADDRESS and\n"
    "NKM_SERVER_PORT (default 127.0.0.1:7707); --address and --port override them.\n"
    "Data go to standard output or a file, messages to standard error; a progress\n"
    "line is shown on standard error only when it is a terminal and --quiet is not\n"
    "given.\n";

// Goes last in the main help, after the table of exit codes that AddGlobalOptions puts before it.
constexpr const char* kExamples =
    "Examples:\n"
    "  nkm list\n"
    "  nkm port NKM-0001 3\n"
    "  nkm marks NKM-0001 3 --second on --watch --seconds 5\n"
    "  nkm stream NKM-0001 3 --rate 1000000 --seconds 2 -o capture.raw\n"
    "  nkm repair capture.sr\n"
    "  nkm measure NKM-0001 3 --rate 1000000 --seconds 0.5\n"
    "  nkm --address 127.0.0.1 --port 7707 list --json";

// The help and the version go through WriteOut, checked as every other
// output of nkm.
int HelpExit(CLI::App& app, const CLI::ParseError& error) {
  // CLI11 writes to these strings instead of the real streams, so that a failed write of the help
  // is met in WriteOut like one of any other output.
  std::ostringstream out;
  std::ostringstream err;
  const int shown = app.exit(error, out, err);
  std::cerr << err.str() << std::flush;
  WriteOut(out.str());
  return shown;
}

// An option not given leaves its variable alone, so --port by itself still goes with the address
// from the environment. setenv copies its text, so the temporary port string may go at once.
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

// Each command's parsed options and the command itself, to tell which ran.
struct CommandLine {
  // CLI11 keeps references to these fields and fills them while it parses, so the object must stay
  // in place, neither moved nor copied, from the Add calls until the parse is done.
  std::optional<std::string> address;
  std::optional<int> port;
  ListOptions list;
  CLI::App* list_command = nullptr;
  PortOptions port_options;
  CLI::App* port_command = nullptr;
  MarksOptions marks;
  // This and the three source fields hold the words as typed; RunCommand turns them into the
  // values in marks, where a missing one stays unset.
  std::optional<std::string> second;
  std::optional<std::string> start_source;
  std::optional<std::string> second_source;
  // A second spelling of second_source; the parser refuses the two together.
  std::optional<std::string> mode;
  CLI::App* marks_command = nullptr;
  // Carries its own command pointer and options, and needs FinishStreamCommandLine after the
  // parse.
  StreamCommandLine stream;
  RepairOptions repair;
  CLI::App* repair_command = nullptr;
  MeasureOptions measure;
  CLI::App* measure_command = nullptr;
};

// Has to run before the commands are added: a subcommand copies settings such as fallthrough and
// the footer from its parent when it is created, so a later change here would not reach it.
void AddGlobalOptions(CLI::App& app, CommandLine& line) {
  // Exactly one command must be given. RunCommand relies on it when it takes stream as the one
  // left over.
  app.require_subcommand(1);
  app.failure_message(nkm::cli::UsageLine);
  // Lets a global option stand after the command too, so `nkm list --port 7707` works like `nkm
  // --port 7707 list`.
  app.fallthrough();
  app.footer(nkm::cli::ExitCodesHelp() + "\n" + kExamples);
  // Three lines, for nkm and the two libraries it runs with. CLI11 reports the flag by throwing
  // during the parse, and Run sends that to HelpExit.
  app.set_version_flag("--version", std::string("nkm ") + NKM_TOOL_VERSION + "\nlibnkmapi " +
                                        NKM_Version() + "\nlibnkm7api " + NKM7_Version());
  // Checked while parsing, so a malformed address is a usage error before any library call is made
  // with it.
  app.add_option("--address", line.address,
                 "crate server address: IPv4, IPv6 or a host name (default: NKM_SERVER_ADDRESS)")
      ->check(ServerAddress());
  app.add_option("--port", line.port, "crate server port (default: NKM_SERVER_PORT or 7707)")
      ->check(CLI::Range(1, 65535));
}

void AddListCommand(CLI::App& app, CommandLine& line) {
  auto* list = app.add_subcommand("list", "the crates the server knows, their slots and codes");
  // Kept so that RunCommand can ask whether this command was the one parsed; each Add function has
  // to set its pointer, as RunCommand follows them without a null check.
  line.list_command = list;
  list->add_flag("--json", line.list.json, "print the same as JSON");
  // Replaces the footer inherited from the main command, so the exit codes and the general
  // examples do not show here.
  list->footer(
      "Each crate with its index and serial, then its non-empty slots with their\n"
      "module-type codes, NKM7 modules marked. --json lists all 16 slots of each.\n\n"
      "Examples:\n"
      "  nkm list\n"
      "  nkm list --json | jq -r '.crates[].serial'");
}

void AddPortCommand(CLI::App& app, CommandLine& line) {
  PortOptions& options = line.port_options;
  auto* port = app.add_subcommand("port", "read the module's 32-bit input port");
  line.port_command = port;
  AddModuleArguments(*port, options.module);
  // From one millisecond to one hour. Left unset without the option, which is how RunPort can tell
  // a single read from a repeated one.
  port->add_option("--every", options.every_ms, "read again every MS milliseconds")
      ->check(CLI::Range(1, 3600000));
  // The bounds are written as uint64_t to match the field, and because 1 << 48 would not fit an
  // int.
  port->add_option("--count", options.count,
                   "number of reads (default 1, or until Ctrl-C with --every)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 48));
  port->add_flag("--json", options.json, "one JSON object a read");
  port->add_flag("--quiet", options.quiet, "no progress line");
  port->footer(
      "Each read is one line: the word in hex, in binary by nibble, and Port 1 (bits\n"
      "0..7) to Port 4 (bits 24..31), high nibble first, as the window shows them.\n\n"
      "Examples:\n"
      "  nkm port NKM-0001 3\n"
      "  nkm port NKM-0001 3 --every 100 --count 50 --json");
}

void AddMarksCommand(CLI::App& app, CommandLine& line) {
  MarksOptions& options = line.marks;
  auto* marks = app.add_subcommand("marks", "make start marks, switch and watch second marks");
  line.marks_command = marks;
  AddModuleArguments(*marks, options.module);
  marks->add_flag("--start", options.start, "make one start mark");
  // Only these two words pass, so RunCommand may take anything that is not "on" as off.
  marks->add_option("--second", line.second, "switch the second marks on or off")
      ->check(CLI::IsMember({"on", "off"}));
  AddMarkSourceOption(*marks, "--start-source", line.start_source,
                      "start-mark source: internal (--start makes the mark), internal-output\n"
                      "(and passes it to the module's output) or external (marks come from the\n"
                      "module's input only, --start makes none)");
  // The option is kept in a variable for --mode below to exclude.
  auto* second_source = AddMarkSourceOption(
      *marks, "--second-source", line.second_source,
      "second-mark source: internal, internal-output or external (marks from the\n"
      "input only, counted while the second marks are on)");
  // The exclusion works both ways, whichever is typed first, so at most one of the two fields is
  // set when RunCommand picks between them.
  AddMarkSourceOption(*marks, "--mode", line.mode, "second-mark source, as --second-source")
      ->excludes(second_source);
  marks->add_flag("--watch", options.watch,
                  "print the start- and second-mark counters every 100 ms; a port read\n"
                  "each time ends the watch (exit 3) when the server is lost or frozen");
  marks->add_option("--seconds", options.seconds, "watch this long (default: until Ctrl-C)")
      ->check(PositiveUpTo(kMaxSeconds));
  marks->add_flag("--json", options.json, "one JSON object a line");
  // The order told here matters to a user who combines options: with --start-source external and
  // --start, the source is already external when the start mark is asked for, so none is made.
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
}

void AddRepairCommand(CLI::App& app, CommandLine& line) {
  auto* repair = app.add_subcommand(
      "repair", "give an sr (zip) capture file its directory again, from its entries");
  line.repair_command = repair;
  // Without a file the parse itself fails, so RunRepair gets one named.
  repair->add_option("file", line.repair.file, "the sr file")->required();
  // Left empty when not given, which RepairOptions takes as repairing the file in place.
  repair->add_option("-o,--output", line.repair.output,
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
      "  nkm measure NKM-0001 3 --rate 1000000 --seconds 0.5\n"
      "  head -c -100 capture.sr > cut.sr\n"
      "  nkm repair cut.sr -o whole.sr\n"
      "  nkm repair cut.sr");
}

// Declares its own crate and slot in place of AddModuleArguments, because the first argument may
// also be the path of a capture file.
void AddMeasureCommand(CLI::App& app, CommandLine& line) {
  MeasureOptions& options = line.measure;
  auto* measure = app.add_subcommand(
      "measure", "the timing of each line: of a module for a while, or of a capture file");
  line.measure_command = measure;
  // Not checked here, since a serial, an index and a path are all allowed; NamesCaptureFile tells
  // a path by its dot or slash. Arguments fill in order, so a lone 3 is taken as CRATE and not as
  // SLOT.
  measure->add_option("crate", options.module.crate,
                      "crate serial or index (nkm list), or a capture file (.raw, .sr)");
  // The range is needed later too: ChooseModule uses the slot as an array index without checking
  // it.
  measure->add_option("slot", options.module.slot, "slot 1 to 16 of the NKM7")
      ->check(CLI::Range(1, 16));
  // The range applies only to a rate that is given. It is not marked required, as an sr file needs
  // none, and it stays 0 when left out.
  measure->add_option("--rate", options.rate, "words per second (a raw file's rate too)")
      ->check(NumberFrom(NKM7_MIN_STREAM_RATE, NKM7_MAX_STREAM_RATE));
  auto* words = measure->add_option("--words", options.words, "measure this many words")
                    ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 48));
  // The length is given in time or in words; both together are a usage error.
  measure->add_option("--seconds", options.seconds, "measure this long")
      ->check(PositiveUpTo(kMaxSeconds))
      ->excludes(words);
  measure->add_option("--lines", options.lines, "the lines to measure (default 0-31; 3; 0,4-7)");
  measure
      ->add_option("--glitch", options.glitch,
                   "count pulses, high or low, shorter than N words as glitches (default: "
                   "none)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 48));
  measure->add_flag("--histogram", options.histogram,
                    "count the high and low widths in bins of powers of two too");
  measure->add_flag("--json", options.json, "print one JSON object");
  measure->footer(
      "Records the module for --seconds or --words at --rate (no file is written), or\n"
      "reads a capture file (raw with --rate, for raw files hold no rate; sr; csv and\n"
      "vcd are not read), and measures each line: rising and falling edges, the\n"
      "frequency (the rate over the mean period), the period rising edge to rising\n"
      "edge (min, mean, max, in words; --json in seconds too), the duty cycle (high\n"
      "words over the words from the first rising edge to the last), the high and low\n"
      "pulse widths (min, max; a histogram with --histogram, bin b counting widths of\n"
      "2^b to 2^(b+1)-1 words), glitches (whole pulses shorter than --glitch words)\n"
      "and the words since the last edge at the end. Only whole periods and pulses\n"
      "count, and none across words lost (a raw file's time-mark counter tells\n"
      "where): a dash in the table is a figure there was none of. The table goes to\n"
      "standard output, a line a line, with the words and rate on standard error.\n"
      "On the demo counter line k has period 2^(k+1) words, high and low 2^k.\n\n"
      "Examples:\n"
      "  nkm measure NKM-0001 3 --rate 1000000 --seconds 0.5\n"
      "  nkm measure NKM-0001 3 --rate 100000 --words 100000 --lines 0-7 --histogram\n"
      "  nkm measure NKM-0001 3 --rate 100000 --words 100000 --lines 4 --glitch 2 --json\n"
      "  nkm stream NKM-0001 3 --rate 100000 --words 100000 -o counter.raw\n"
      "  nkm measure counter.raw --rate 100000 --lines 0-15");
}

// The command the line names, run with its options.
int RunCommand(CommandLine& line) {
  if (line.list_command->parsed()) return RunList(line.list);
  if (line.port_command->parsed()) return RunPort(line.port_options);
  if (line.marks_command->parsed()) {
    // Without --second the option stays unset, which is different from off: then the second marks
    // are not to be switched at all.
    if (line.second) line.marks.second = *line.second == "on";
    // Start comes first, then second, as MarkSources declares them. With only --mode external the
    // result is no start source and an external second one.
    line.marks.sources = {MarkSourceCode(line.start_source),
                          MarkSourceCode(line.second_source ? line.second_source : line.mode)};
    return RunMarks(line.marks);
  }
  if (line.repair_command->parsed()) return RunRepair(line.repair);
  if (line.measure_command->parsed()) return RunMeasure(line.measure);
  // One command is required and the five others were ruled out above, so this is stream.
  return RunStream(line.stream.options);
}

// Builds the command line, parses it, sets up the process and runs the one command. Errors in the
// command line are turned into an exit code here; a ToolError from the command passes through to
// main.
int Run(int argc, char** argv) {
  CLI::App app{kDescription, "nkm"};
  CommandLine line;
  AddGlobalOptions(app, line);
  AddListCommand(app, line);
  AddPortCommand(app, line);
  AddMarksCommand(app, line);
  AddStreamCommand(app, line.stream);
  AddRepairCommand(app, line);
  AddMeasureCommand(app, line);
  try {
    app.parse(argc, argv);
    // Stays inside the try, so that a ParseError thrown for options that do not go together ends
    // the same way as one from the parse. It must come before RunCommand, which hands over the
    // stream options as they are.
    if (line.stream.command->parsed()) FinishStreamCommandLine(line.stream);
  } catch (const CLI::ParseError& error) {
    // CLI11 throws for --help and --version as well, with exit code 0; only the other errors are
    // wrong usage.
    if (error.get_exit_code() == 0) return HelpExit(app, error);
    return nkm::cli::UsageExit(app, error);
  }
  // After the parse, which fills the two options, and before RunCommand, where the first library
  // record is initialised and reads the variables.
  OverrideServer(line.address, line.port);
  // In place before the command starts, so that its first wait, such as FifoReader's for a reader,
  // can already be ended by a signal.
  CatchStopSignals();
  return RunCommand(line);
}

}  // namespace
// Turns whatever Run throws into one line on standard error and an exit code. The starting value
// kExitLibrary is what remains after an exception that brings no code of its own.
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
  // Done after the command and also after an error, because a failure to write buffered output may
  // show only at the close; an empty text means there was none.
  const std::string close_error = CloseStandardOutput();
  if (!close_error.empty()) {
    std::cerr << "nkm: " << close_error << "\n";
    // Only a success is changed into a failure. A command that already ended with, say, kExitUsage
    // keeps that code, and the close error is just printed.
    if (exit_code == kExitOk) exit_code = kExitLibrary;
  }
  return exit_code;
}
