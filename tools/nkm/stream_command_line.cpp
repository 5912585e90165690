/*
 * Builds the stream subcommand with CLI11 and turns what was typed into the StreamOptions that
 * RunStream works from. The work has two phases that must run in order: AddStreamCommand ties
 * options to the fields of a StreamCommandLine before the parse, and FinishStreamCommandLine,
 * called after it, refuses combinations and translates the texts kept in the line (slots, mark
 * sources, on-error). Validators check single values during the parse. An optional left empty
 * means that its option was not given, and both the later checks and RunStream rely on that. What
 * passes here can still be refused by the capture session.
 */
#include "stream_command_line.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line_parts.h"
#include "nkm7api.h"
#include "nkmcapture.h"
#include "number_check.h"

namespace nkm::tool {

namespace {

// The names of the capture library's formats, in its table's order.
std::vector<std::string> FormatNames() {
  // The help text and the check of --format both come from this list, so the help cannot name a
  // format that the parse then refuses.
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(NKMC_FormatCount()));
  for (int32_t i = 0; i < NKMC_FormatCount(); ++i) names.emplace_back(NKMC_FormatName(i));
  return names;
}

// "raw, csv, vcd or sr"
std::string FormatNamesText() {
  const std::vector<std::string> names = FormatNames();
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before a name, so the first gets none. With four names, i = 1 and i = 2
    // add ", " and i = 3 adds " or ", as 3 + 1 is the size; two names give "a or b" and a single
    // name stands alone.
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

// Each format's line is written here; the list of names is the library's.
std::string FormatHelp() {
  // A format new to the library is listed and accepted without a change here, but it stays
  // undescribed until a line for it is added below.
  return "file format: " + FormatNamesText() +
         " (default: from the file's extension, else raw).\n"
         "raw: little-endian pairs of 32-bit words (data, mark), the fastest;\n"
         "csv: index, data and mark in hex and the mark's fields; vcd: the 32 inputs and\n"
         "the two mark flags as wires; sr: a sigrok session; h5: an HDF5 file, datasets\n"
         "data, marks and second_marks, that h5py reads while it is written (SWMR).\n"
         "raw, and sr on 3 to 4 cores, keep up with the top stream rate of 20 M words/s;\n"
         "each format's writing rate is in docs/capture-formats.md (installed in\n"
         "/usr/share/doc/nkm-tools).";
}

// This describes the condition's grammar but does not enforce it: --trigger has no validator, and
// the text is parsed by NKMC_CheckTrigger when RunStream begins. A change to the grammar there has
// to be carried over to this text by hand.
constexpr const char* kTriggerHelp =
    "capture a window around each word that meets COND instead of a fixed\n"
    "number of words. COND is one or more parts, all on the same word, joined by\n"
    "commas as sigrok-cli takes them: inN=0 or inN=1 (line N low or high, N 0 to\n"
    "31), inN=r, inN=f, inN=e (line N rising, falling, either, from the word\n"
    "before), start_mark, second_mark (the word carries that mark; a mark at the\n"
    "module's input counts with --start-source or --second-source external),\n"
    "and at most one width part: inN=h<W, inN=l<W, inN=p<W (a high, low or\n"
    "either pulse shorter than W words ended: the trigger word is the edge that\n"
    "ends it), inN=h>W, inN=l>W, inN=p>W (a pulse got longer than W words: at its\n"
    "W+1th word), inN=idle>W (no edge for more than W words: at the W+1th word\n"
    "since the last edge, the start or a break); the other parts must hold on\n"
    "its trigger word. A pulse's width counts its words, from its edge to the\n"
    "word before the next; none is measured across lost or failed words (quote\n"
    "a condition with < or > in a shell).\n"
    "Only words the data check passed can trigger. Each file holds --pre words,\n"
    "the trigger word and --post words (fewer at the stream's start or end, and\n"
    "it says so); vcd, sr and h5: one file an event, NAME-0001.vcd, ... (NAME\n"
    "itself with --repeat 1), the trigger word named in a comment, the metadata or\n"
    "the attributes; raw\n"
    "and csv: one file, the windows one after another, indexed in the file's\n"
    "name with .events added (-o events.raw: events.raw.events).\n"
    "Every trigger word is an event, also one inside the window before: windows\n"
    "then overlap and each holds all of its words. The stream ends when --repeat\n"
    "events are in, at --words or --seconds when given, or at a signal.";
// After the options in `nkm stream --help`.
constexpr const char* kStreamFooter =
    "Every packet goes through NKM7_ProcessData. At the end a summary on standard\n"
    "error: words, packets, the rate held, short packets and data-check failures\n"
    "with their word positions (word 0 is the stream's first) and the words lost\n"
    "before each, whatever their number (NKM7_LostWords). Ctrl-C, SIGTERM or\n"
    "SIGHUP stops the stream cleanly: the file is finished and readable; a second\n"
    "signal ends nkm at once. Each packet is written as it comes: to a pipe or\n"
    "terminal at once, to a plain file within 100 ms (an sr file an entry at a\n"
    "time: 2^20 words, or at first 1 to 2 s of a slower stream); a FIFO with no\n"
    "reader yet is waited for before the module is opened.\n\n"
    "Captures without an end: --continuous (or --seconds 0) records until SIGINT,\n"
    "SIGTERM or SIGHUP, which is then its normal end (exit 0). --split-words N or\n"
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
    "with --repeat other than 1 are refused there, and h5 always; a triggered raw or\n"
    "csv capture writes its windows there and no index of events. A vcd, sr or h5\n"
    "event file that\n"
    "cannot be made fails at the start, not at the first event. In --json a byte\n"
    "of a file name that is not UTF-8 is written \\xHH.\n\n"
    "Modules in step: SLOTS naming several NKM7 of one crate (3,4,8), or all,\n"
    "records them as one instrument at one rate. The mark source (the first slot,\n"
    "or --mark-source) drives the start and second marks onto the crate's mark\n"
    "line, the others take them from it; every module's second marks are switched\n"
    "on, the streams started, then the start mark made, and each stream is cut at\n"
    "its start-marked word: word 0 is the same instant in every module. Each\n"
    "second mark must then fall on the same word in every module: one that does\n"
    "not (its marks late, a word of it lost, cut off the mark line) is named on\n"
    "standard error with its slot, the word and how far off, within a second, and\n"
    "ends the stream as a data fault does (exit 1; --on-error continue goes on).\n"
    "A module that never sees the start mark ends nkm at the start (exit 1). The\n"
    "summary and --json give each module's words, second marks, faults and where\n"
    "it was out of step. Every format holds every module (channels s4.in3,\n"
    "s4.start_mark, s4.second_mark; docs/capture-formats.md), and a trigger names\n"
    "the module it looks at (--trigger s4.in3=r): each window is cut from every\n"
    "module at the same words.\n\n"
    "Examples:\n"
    "  nkm stream NKM-0001 3 --rate 1000000 --seconds 2 -o capture.raw\n"
    "  nkm stream NKM-0001 3 --rate 20000 --words 200000 -o capture.vcd --gtkw\n"
    "  nkm stream NKM-0002 10 --rate 100000 --seconds 5 --on-error continue --json -o run.csv\n"
    "  nkm stream NKM-0001 3 --rate 1000 --words 10000 -o - | od -A d -t x4 | head\n"
    "  nkm stream NKM-0001 3 --rate 1000000 --seconds 6 --split-seconds 2 -o part.sr\n"
    "  timeout --foreground --preserve-status -s INT 5 nkm stream NKM-0001 3 \\\n"
    "      --rate 1000000 --continuous --split-seconds 1 --keep 3 -o ring.raw\n"
    "  nkm stream NKM-0001 3 --rate 100000 --trigger in3=r,in5=1 --post 900 -o event.vcd\n"
    "  nkm stream NKM-0001 3,4,8 --rate 1000000 --seconds 2.5 -o crate.sr\n"
    "  nkm stream NKM-0001 all --mark-source 4 --rate 100000 --seconds 2.5 --json -o crate.csv\n"
    "  nkm stream NKM-0001 4 --rate 1000000 --trigger in12=r --repeat 5 --post 9000 -o "
    "events.raw --json\n"
    "  nkm stream NKM-0001 3 --rate 100000 --trigger in20=r --trigger-timeout 2  # code 4\n"
    "  nkm stream NKM-0001 3 --rate 1000000 --trigger 'in20=h<2' --trigger-timeout 1  # code 4";

// The most words kept on either side of a trigger word: the buffer holds
// about twice pre + post words, 16 bytes each (256 MiB at this bound).
constexpr uint64_t kMaxWindowSide = uint64_t{1} << 23;

// How long the stream runs and into how many files.
void AddLengthOptions(CLI::App& stream, StreamOptions& options) {
  // --words, --seconds and --continuous are three ways to give one length, so any two of them
  // together are refused. The pointers are kept because an exclusion can be stated only once both
  // options exist. None is required here, since --trigger alone will do; FinishStreamCommandLine
  // checks that at least one of the four was given.
  auto* words = stream.add_option("--words", options.words, "stream this many words")
                    ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 48));
  // Zero is let in here, unlike for --split-seconds, because it asks for a capture without an end.
  // The optional then holds 0 rather than being empty, so it still counts as a length given.
  auto* seconds = stream
                      .add_option("--seconds", options.seconds,
                                  "stream this long (rate times seconds words); 0 is --continuous")
                      ->check(NonNegativeUpTo(kMaxSeconds))
                      ->excludes(words);
  words->excludes(seconds);
  auto* continuous =
      stream.add_flag("--continuous", options.continuous,
                      "stream until SIGINT, SIGTERM or SIGHUP, which is then its end (exit 0)");
  // The exclusion goes by what was typed, not by its meaning: --seconds 0 with --continuous is
  // refused although both ask for the same thing.
  continuous->excludes(words)->excludes(seconds);
  words->excludes(continuous);
  seconds->excludes(continuous);
  auto* split_words =
      stream
          .add_option("--split-words", options.split_words,
                      "start a new numbered file (FILE-0001.ext, ...) every N words")
          ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 48));
  // SetRecording hands both split sizes to one NKMC_SetSplit call, with 0 for the one not given.
  // That is why 0 is outside both ranges and why the two exclude each other. At 1000000 words per
  // second, 2 seconds make files of 2000000 words.
  auto* split_seconds =
      stream
          .add_option("--split-seconds", options.split_seconds,
                      "start a new numbered file every S seconds of stream (S times the\n"
                      "rate words)")
          ->check(PositiveUpTo(kMaxSeconds))
          ->excludes(split_words);
  split_words->excludes(split_seconds);
  // The tie to a split option is checked in FinishStreamCommandLine: needs() on both would ask for
  // both at once, which their exclusion makes impossible, and either one is enough.
  stream
      .add_option("--keep", options.keep,
                  "keep only the newest K numbered files, removing the oldest (a ring)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32));
}

// Where the words go, in which format, and what the module is set to.
void AddRecordingOptions(CLI::App& stream, StreamCommandLine& line) {
  StreamOptions& options = line.options;
  // Left empty, this reaches the session as a null path and no file is written. The value "-" also
  // moves the JSON summary to standard error, so that it does not mix with the words on standard
  // output.
  stream.add_option("-o,--output", options.output,
                    "file to write the words to, - for standard output (default: none, the\n"
                    "words are only checked)");
  // Names must match the library's spelling exactly. Without the option the session gets a null
  // format and settles it itself.
  stream.add_option("--format", options.format, FormatHelp())->check(CLI::IsMember(FormatNames()));
  // The ranges of --packet and --timeout start at 1 because SetRecording passes 0 to the session
  // for the one that was not given. A typed 0 could not be told from that.
  stream
      .add_option("--packet", options.packet,
                  "words a packet, each checked as one (default: 50 ms of words)")
      ->check(CLI::Range(1, 1 << 24));
  stream
      .add_option("--timeout", options.timeout_ms,
                  "ms a packet may take before it counts as short (default: twice its\n"
                  "length and a second)")
      ->check(CLI::Range(1, 600000));
  // The text stays in the command line and becomes a flag after the parse. It starts as "stop",
  // and that value has to be in place before capture_default_str() reads it for the help.
  stream
      .add_option("--on-error", line.on_error,
                  "stop at the first data-check failure or short packet, or continue\n"
                  "recording")
      ->capture_default_str()
      ->check(CLI::IsMember({"stop", "continue"}));
  // Both sources are kept as optional texts beside the options, not only as codes, so that
  // FinishStreamCommandLine can tell a source that was typed from the default and refuse it for
  // modules in step.
  AddMarkSourceOption(stream, "--start-source", line.start_source,
                      "start-mark source the module is set to for the stream: internal (the\n"
                      "default), internal-output or external (start marks from its input only)");
  AddMarkSourceOption(stream, "--second-source", line.second_source,
                      "second-mark source for the stream, likewise; second marks come while\n"
                      "another client keeps them on (nkm marks --second on --watch)");
}

// The options below need --trigger, so typing one without it is an error rather than a setting
// that is silently dropped. Their defaults do not count as typed, so a plain stream passes.
void AddTriggerOptions(CLI::App& stream, StreamOptions& options) {
  auto* trigger = stream.add_option("--trigger", options.trigger, kTriggerHelp)->type_name("COND");
  stream.add_option("--pre", options.pre, "words kept before each trigger word")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{0}, kMaxWindowSide))
      ->needs(trigger);
  stream.add_option("--post", options.post, "words kept after each trigger word")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{0}, kMaxWindowSide))
      ->needs(trigger);
  // Zero is a valid count here and means no limit, so the range starts at 0 and not at 1.
  stream
      .add_option("--repeat", options.repeat,
                  "events to capture, each trigger word one (0: until stopped)")
      ->capture_default_str()
      ->check(CLI::Range(uint64_t{0}, uint64_t{1} << 48))
      ->needs(trigger);
  // Zero is refused because SetRecording passes 0 when no time-out was given. The exit code for a
  // missing trigger gives way to a data fault: ExitCodeOf looks at the fault counts first.
  stream
      .add_option("--trigger-timeout", options.trigger_timeout,
                  "end with exit code 4 when this many seconds of the stream's words pass\n"
                  "without a trigger word: from the start, then from each trigger word (or\n"
                  "its window's end when later, so that no window is cut short)")
      ->check(PositiveUpTo(kMaxSeconds))
      ->needs(trigger);
}

// What is written beside the capture, and what the person watching is told.
void AddReportOptions(CLI::App& stream, StreamOptions& options) {
  // This and --compression each fit one format, but the format may come from the file's extension,
  // which is not worked out here. So neither is tied to --format, and the session judges the
  // combination.
  stream.add_flag("--gtkw", options.gtkw,
                  "with a vcd file NAME.vcd, also NAME.gtkw: a GTKWave save file that shows\n"
                  "in0..in31 as one word, data[31:0] in hex (gtkwave NAME.vcd NAME.gtkw;\n"
                  "for numbered files gtkwave NAME-0001.vcd NAME.gtkw)");
  stream.add_option("--compression", options.compression,
                    "how an h5 file stores its words: none (the default, the fastest), lzf\n"
                    "(h5py reads it) or deflate (the smallest, the slowest); only with h5");
  stream.add_flag("--json", options.json,
                  "the summary as JSON on standard output (standard error with -o -)");
  stream.add_flag("--quiet", options.quiet, "no progress line");
}

// "3", "3,4,8" or "all": each slot 1 to 16, once.
std::string SlotsError(const std::string& text) {
  // As CLI11 expects of a validator, an empty result means valid and any other text is the error
  // shown. "all" counts only when it stands alone: in "3,all" the second part fails as a number.
  if (text == "all") return "";
  // Seventeen entries let slots 1 to 16 index directly; entry 0 stays unused.
  std::vector<bool> seen(17, false);
  std::size_t at = 0;
  // The test is <= so that a trailing comma is caught: for "3," the second round starts at 2, the
  // text's size, and finds an empty part. Without a further comma, the step past the end makes the
  // loop stop.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    int slot = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), slot);
    // from_chars stops at the first character it cannot use, so comparing end with the part's end
    // refuses "3x". A leading space or plus sign and a number too large for an int fail too, while
    // "-3" parses and falls to the range test.
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || slot < 1 ||
        slot > 16) {
      return "a slot 1 to 16, slots joined by commas (3,4,8), or all: not \"" + part + "\"";
    }
    // The number is compared, not its text, so "3,03" names slot 3 twice.
    if (seen[static_cast<std::size_t>(slot)]) return "slot " + part + " is named twice";
    seen[static_cast<std::size_t>(slot)] = true;
    at = comma + 1;
  }
  return "";
}

// Call this only with text that SlotsError has passed and that is not "all", since std::stoi
// throws on a part without a number and would read "3x" as 3. The order typed is kept, because the
// first slot named is the default mark source. "3,4,8" gives parts at 0, 2 and 4, and then at = 6
// ends the loop.
std::vector<int> SlotsOf(const std::string& text) {
  std::vector<int> slots;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    slots.push_back(std::stoi(text.substr(at, comma - at)));
    at = comma + 1;
  }
  return slots;
}

}  // namespace

// The options hold references into `line`, which must therefore stay in place and alive until the
// parse is over. CLI11 fills positionals in the order they are added, so the crate has to come
// before the slots.
void AddStreamCommand(CLI::App& app, StreamCommandLine& line) {
  CLI::App& stream = *app.add_subcommand(
      "stream", "stream the module's words, check them, record them (several modules in step)");
  line.command = &stream;
  stream.add_option("crate", line.options.module.crate, "crate serial or index (nkm list)");
  stream
      .add_option("slots", line.slots,
                  "slot 1 to 16 of the NKM7; several, joined by commas (3,4,8), or all\n"
                  "(every NKM7 of the crate): recorded in step as one instrument")
      ->type_name("SLOTS")
      ->check(CLI::Validator(SlotsError, ""));
  // The range is all that can be checked during the parse; whether the slot is among those named
  // is known only once the slots text is split.
  stream
      .add_option("--mark-source", line.options.mark_source,
                  "with several slots, the one whose start and second marks drive the\n"
                  "others' on the crate's mark line (default: the first named)")
      ->check(CLI::Range(1, 16));
  stream.add_option("--rate", line.options.rate, "words per second")
      ->required()
      ->check(NumberFrom(NKM7_MIN_STREAM_RATE, NKM7_MAX_STREAM_RATE));
  AddLengthOptions(stream, line.options);
  AddRecordingOptions(stream, line);
  AddTriggerOptions(stream, line.options);
  AddReportOptions(stream, line.options);
  stream.footer(kStreamFooter);
}

// Must run once after a successful parse and before RunStream. The slots are translated before the
// mark-source checks, which read the result. The exceptions are CLI11's own, so they can be
// reported like errors of the parse itself.
void FinishStreamCommandLine(StreamCommandLine& line) {
  StreamOptions& options = line.options;
  if (!options.words && !options.seconds && !options.continuous && !options.trigger) {
    throw CLI::RequiredError("--words, --seconds, --continuous or --trigger");
  }
  if (options.keep && !options.split_words && !options.split_seconds) {
    throw CLI::ValidationError("--keep", "needs --split-words or --split-seconds");
  }
  options.sources = {MarkSourceCode(line.start_source), MarkSourceCode(line.second_source)};
  if (line.slots) {
    options.all_slots = *line.slots == "all";
    if (!options.all_slots) options.slots = SlotsOf(*line.slots);
    // A single slot becomes the plain module choice and the list is emptied, because RunStream
    // opens modules in step when all_slots is set or the list holds more than one. "3" thus ends
    // as module.slot 3 with no list, "3,4,8" as a list of three, and "all" as the flag with an
    // empty list.
    if (options.slots.size() == 1) {
      options.module.slot = options.slots.front();
      options.slots.clear();
    }
  }
  const bool in_step = options.all_slots || options.slots.size() > 1;
  if (options.mark_source && !in_step) {
    throw CLI::ValidationError("--mark-source", "needs several slots (3,4,8 or all)");
  }
  // RunStream applies options.sources only to a single module, so a source given for several would
  // have no effect. With both given, the error names --start-source.
  if (in_step && (line.start_source || line.second_source)) {
    throw CLI::ValidationError(
        line.start_source ? "--start-source" : "--second-source",
        "modules in step take their mark sources from --mark-source: the mark source drives "
        "both marks, the others take them from the mark line");
  }
  // With "all" the slots are not known until the crates are listed, so membership can be tested
  // here only against slots that were named.
  if (options.mark_source && !options.all_slots &&
      std::find(options.slots.begin(), options.slots.end(), *options.mark_source) ==
          options.slots.end()) {
    throw CLI::ValidationError("--mark-source", "slot " + std::to_string(*options.mark_source) +
                                                    " is none of the slots named");
  }
  // The validator let through just "stop" and "continue", so one comparison settles it.
  options.continue_on_error = line.on_error == "continue";
}

}  // namespace nkm::tool
