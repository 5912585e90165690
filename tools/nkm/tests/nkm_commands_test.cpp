// nkm's four commands against a real crate server: what they print, their
// JSON read back, and the exit code of every kind of bad input.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_folder.h"
#include "nkm_fixture.h"

namespace nkm::tool::test {
namespace {

using json = nlohmann::json;

// Reads output that holds one JSON document a line, as repeated reads and --watch print it. A
// document spread over several lines would fail here. The newline at the end adds no extra
// element, and empty text gives an empty vector.
std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(JsonOf(line));
  return lines;
}

// The expected text is tied to the server's demo crates, three of them with several NKM7 modules.
// Most other tests run against the single module ONE-NKM7 slot 5 instead, which lets them leave
// out crate and slot.
TEST_F(NkmTest, ListShowsTheDemoCratesTheirSlotsAndTheNkm7Modules) {
  StartServer("");
  const NkmRun text = Nkm({"list"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("crate 0  NKM-0001\n  slot  1  0x0101\n  slot  3  0x0707  NKM7\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("crate 2  NKM-LONG-SERIAL1\n"), std::string::npos) << text.out;
  // Slot 2 is followed directly by slot 10, which shows that the empty slots between them are
  // skipped in the text.
  EXPECT_NE(text.out.find("crate 1  NKM-0002\n  slot  1  0x0707  NKM7\n  slot  2  0x0505\n  "
                          "slot 10  0x0707  NKM7\n"),
            std::string::npos)
      << "empty slots are left out: " << text.out;

  const NkmRun run = Nkm({"list", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json crates = JsonOf(run.out)["crates"];
  ASSERT_EQ(crates.size(), 3u);
  EXPECT_EQ(crates[1]["serial"], "NKM-0002");
  EXPECT_EQ(crates[1]["index"], 1);
  // Unlike the text, the JSON keeps empty slots, so slot n is at index n - 1: index 2 is slot 3,
  // and index 1 is the empty slot 2.
  ASSERT_EQ(crates[0]["slots"].size(), 16u);
  EXPECT_EQ(crates[0]["slots"][2],
            (json{{"slot", 3}, {"code", "0x0707"}, {"empty", false}, {"nkm7", true}}));
  EXPECT_EQ(crates[0]["slots"][0]["nkm7"], false);
  EXPECT_EQ(crates[0]["slots"][1]["empty"], true);
}

// Ports count from the low end of the word while the hex and binary forms start at the high end.
// In 0xA5A55A3C Port 1 is the lowest byte, 0x3C, shown as 0011 (3) 1100 (C), and Port 4 is the
// highest, 0xA5. The four bytes differ enough to show a wrong order of ports or of their halves.
TEST_F(NkmTest, PortShowsTheWordInHexBinaryAndPerPort) {
  StartServer(R"({"crates": [{"serial": "C1", "slots": [
    {"slot": 9, "port": {"pattern": "constant", "value": "0xA5A55A3C"}}]}]})");
  const NkmRun run = Nkm({"port"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "0xA5A55A3C  1010 0101 1010 0101 0101 1010 0011 1100  Port 1: 0011 (3) 1100 (C)  "
            "Port 2: 0101 (5) 1010 (A)  Port 3: 1010 (A) 0101 (5)  Port 4: 1010 (A) 0101 (5)\n");
  EXPECT_EQ(run.err, "");

  // The same read with the module named. The word is a JSON number here, with the hex text beside
  // it, and ports[0] is Port 1.
  const json read = JsonOf(Nkm({"port", "C1", "9", "--json"}).out);
  EXPECT_EQ(read["word"], 0xA5A55A3Cu);
  EXPECT_EQ(read["hex"], "0xA5A55A3C");
  EXPECT_EQ(read["ports"][0],
            (json{{"port", 1}, {"value", 0x3C}, {"hex", "3C"}, {"text", "0011 (3) 1100 (C)"}}));
  EXPECT_EQ(read["ports"][3]["value"], 0xA5);
}

// Reads are numbered from 1 while the counter pattern starts at 0, so read i + 1 brings word i. A
// skipped or doubled read would break that step.
TEST_F(NkmTest, PortEveryRepeatsTheReadCountTimesAtItsInterval) {
  StartServer();
  const NkmRun run = Nkm({"port", "--every", "50", "--count", "4", "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<json> reads = JsonLines(run.out);
  ASSERT_EQ(reads.size(), 4u) << run.out;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i]["word"], i) << "the counter pattern goes on from read to read";
    EXPECT_EQ(reads[i]["read"], i + 1);
  }
  // Four reads have three intervals of 50 ms between them, so the last comes at 150 ms or later.
  // There is no upper limit, as a busy machine may be slower.
  EXPECT_GE(reads[3]["ms"].get<int>(), 150);
  EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress line when stderr is no terminal";
}

// Three runs, each with an open of its own. The start mark made by the first must not show up in
// the counts of the second or third.
TEST_F(NkmTest, MarksMakesAStartMarkAndWatchesTheSecondMarks) {
  StartServer();
  const NkmRun start = Nkm({"marks", "--start", "--json"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  EXPECT_EQ(JsonOf(start.out)["start_marks"], 1);

  const NkmRun watch = Nkm({"marks", "ONE-NKM7", "5", "--mode", "internal", "--second", "on",
                            "--watch", "--seconds", "1.5", "--json"});
  ASSERT_EQ(watch.exit_code, 0) << watch.err;
  const std::vector<json> lines = JsonLines(watch.out);
  // 1.5 s at a line every 100 ms is 15 lines, or 16 with one at the very start; the limits leave
  // one more on either side for timing.
  ASSERT_GE(lines.size(), 14u) << "a line every 100 ms";
  ASSERT_LE(lines.size(), 17u);
  EXPECT_EQ(lines.front()["second_marks"], 0);
  EXPECT_GE(lines.back()["second_marks"].get<int>(), 1) << "the first second mark after 1 s";
  EXPECT_EQ(lines.back()["start_marks"], 0) << "a new open counts from 0";

  const NkmRun text = Nkm({"marks", "--second", "off"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "start marks 0  second marks 0\n");
}

// An external source counts the marks at the module's input and none of the
// module's own, for each kind of mark; --mode stays the second source's name.
TEST_F(NkmTest, MarksSetsEachSourceAndAnExternalOneCountsOnlyTheInputsMarks) {
  StartServer();
  // Each case asks for one start mark with --start and differs in the sources it sets. The last
  // sets the second source alone, so the start mark still counts.
  const struct {
    std::vector<std::string> arguments;
    int start_marks;
  } cases[] = {
      {{"--start-source", "internal"}, 1},
      {{"--start-source", "internal-output"}, 1},
      {{"--start-source", "external"}, 0},
      {{"--start-source", "external", "--mode", "external"}, 0},
      {{"--second-source", "external"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"marks", "--start", "--json"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const NkmRun run = Nkm(arguments);
    ASSERT_EQ(run.exit_code, 0) << c.arguments[1] << ": " << run.err;
    EXPECT_EQ(JsonOf(run.out)["start_marks"], c.start_marks) << c.arguments[1];
  }

  // The watch has to be running while the two marks are sent, because counts start at 0 with each
  // open and a mark sent earlier would be lost to it. Its 6 s leave time for both.
  NkmProcess watch({"marks", "--start-source", "external", "--second-source", "external",
                    "--second", "on", "--watch", "--seconds", "6", "--json"},
                   Environment());
  EXPECT_TRUE(ExternalMarkCounted("start"));
  EXPECT_TRUE(ExternalMarkCounted("second"));
  const NkmRun run = watch.Wait();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_FALSE(lines.empty());
  // The last line holds the final counts. If the module's own second marks were counted as well,
  // about six of them would be added in this time and the 1 below would not hold.
  const json& last = lines.back();
  EXPECT_EQ(last["start_marks"], 1) << run.out;
  EXPECT_EQ(last["second_marks"], 1) << "the input's mark, none of the module's own each second";

  // --mode and --second-source set the same thing, so giving both is a usage error, even when they
  // agree.
  const NkmRun both = Nkm({"marks", "--mode", "external", "--second-source", "external"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_NE(both.err.find("--second-source excludes --mode"), std::string::npos) << both.err;
}

// A stream that sets the start-mark source to external triggers on the mark
// at the module's input, and the trigger word carries it.
TEST_F(NkmTest, AStreamTriggersOnAnExternalMarkItsSourceTakes) {
  StartServer();
  const std::string file = TempPath("mark.csv");
  NkmProcess stream(
      {"stream", "--rate", "100000", "--start-source", "external", "--trigger", "start_mark",
       "--pre", "10", "--post", "10", "--trigger-timeout", "30", "--json", "-o", file},
      Environment());
  // The mark must not be sent before the stream runs, or there would be nothing to trigger on it
  // and the capture would wait for its timeout.
  ASSERT_TRUE(SomeoneStreams());
  EXPECT_TRUE(ExternalMarkCounted("start"));
  const NkmRun run = stream.Wait();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json events = JsonOf(run.out)["trigger"]["event_list"];
  ASSERT_EQ(events.size(), 1u) << run.out;
  // The mark may fall within the stream's first ten words: fewer before it.
  const uint64_t at = events[0]["trigger_index"].get<uint64_t>();
  // trigger_index is the number of words kept before the trigger, so the window is those, the
  // trigger word and 10 after it. With all 10 words before it, that is 10 + 1 + 10 = 21.
  EXPECT_EQ(events[0]["words"], at + 11) << run.out;
  std::istringstream rows(ReadFile(file));
  std::string row;
  // Row 0 is the header, so word number at is in row at + 1. The loop reads up to and including
  // that row and leaves it in row.
  for (uint64_t line = 0; line <= at + 1; ++line) std::getline(rows, row);
  // The last two columns are start_mark and second_mark, so this wants the first set and the
  // second clear.
  EXPECT_EQ(row.substr(row.size() - 4), ",1,0") << "start_mark set on the trigger word: " << row;
  std::remove(file.c_str());
  // The capture's event index is a file of its own, named after the capture file, and has to be
  // removed too.
  std::remove((file + ".events").c_str());
}

// Checks the summary and then the recorded file itself, so a summary that claims more than was
// written does not pass.
TEST_F(NkmTest, StreamRecordsEveryWordChecked) {
  StartServer();
  const std::string file = TempPath("stream.raw");
  const NkmRun run = Nkm({"stream", "--rate", "200000", "--words", "100000", "--packet", "7000",
                          "-o", file, "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json summary = JsonOf(run.out);
  EXPECT_EQ(summary["end"], "complete");
  EXPECT_EQ(summary["module"], "ONE-NKM7 slot 5");
  EXPECT_EQ(summary["words"], 100000);
  // 14 packets of 7000 words make 98000; the fifteenth brings the remaining 2000.
  EXPECT_EQ(summary["packets"], 15) << "14 of 7000 words and the rest";
  EXPECT_EQ(summary["check_failures"], 0);
  EXPECT_EQ(summary["short_packets"], 0);
  // Three quarters of the rate asked for, to allow for a loaded machine. Reading it as a double
  // also fails if the rate is null, as it would be with a single packet.
  EXPECT_GT(summary["rate_held"].get<double>(), 150000.0);

  const std::string words = ReadFile(file);
  // A raw word takes 8 bytes: 4 of data, then 4 of its mark word. This stops the test when the
  // size is wrong, so that the copies below stay inside the text.
  ASSERT_EQ(words.size(), 100000u * 8);
  // Samples 11 words, from 0 to 99990. The step does not divide evenly into packets of 7000, so
  // the samples fall at different places within them.
  for (uint32_t i = 0; i < 100000; i += 9999) {
    uint32_t pair[2];
    std::memcpy(pair, words.data() + 8 * i, sizeof pair);
    EXPECT_EQ(pair[0], i) << "the counter pattern's word " << i;
    EXPECT_EQ(pair[1] & NKM7_MARK_COUNTER_MASK, i) << "its mark word's counter";
  }
  std::remove(file.c_str());
}

// Standard output must hold the words and nothing else: 5000 words of 8 bytes are 40000 bytes, and
// a single line of the summary among them would change the size.
TEST_F(NkmTest, StreamToStandardOutputKeepsTheSummaryOnStandardError) {
  StartServer();
  const NkmRun run = Nkm({"stream", "--rate", "100000", "--words", "5000", "-o", "-"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.size(), 5000u * 8);
  EXPECT_NE(
      run.err.find("stream of ONE-NKM7 slot 5: complete\n  words               5000 of 5000\n"),
      std::string::npos)
      << run.err;
}

// The format comes from --format or else from the file's extension, and the
// writer is told the module and its rate.
TEST_F(NkmTest, StreamWritesTheFormatTheExtensionOrTheOptionNames) {
  StartServer();
  struct Case {
    std::vector<std::string> arguments;  // after -o FILE
    std::string extension;
    std::string starts_with;
  };
  // With no --format, csv, vcd and sr choose their formats in any mix of capitals, while bin gives
  // raw words. The sr start is the signature of a zip archive. The raw start is word 0 and word 1,
  // each as data then mark word with the low byte first. Strings with zero bytes need their length
  // given, or they would end at the first one.
  const std::vector<Case> cases = {
      {{},
       "csv",
       "index,data,mark,counter,start_mark,second_mark\n0,0x00000000,0x00000000,0,0,0\n"},
      {{}, "vcd", "$date"},
      {{}, "sr", std::string("PK\x03\x04", 4)},
      {{"--format", "csv"}, "dat", "index,data,mark,"},
      {{}, "bin", std::string(8, '\0') + std::string("\x01\0\0\0\x01\0\0\0", 8)},
      {{}, "VCD", "$date"},
      {{}, "Csv", "index,data,mark,"},
  };
  for (const Case& c : cases) {
    const std::string file = TempPath("format." + c.extension);
    std::vector<std::string> arguments = {"stream", "--rate", "50000", "--words",
                                          "3000",   "-o",     file};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const NkmRun run = Nkm(arguments);
    EXPECT_EQ(run.exit_code, 0) << c.extension << ": " << run.err;
    const std::string text = ReadFile(file);
    // A file shorter than the expected start gives a shorter text, which fails the comparison
    // instead of throwing.
    EXPECT_EQ(text.substr(0, c.starts_with.size()), c.starts_with) << c.extension;
    if (c.extension == "vcd") {
      EXPECT_NE(text.find("NKM7 in crate ONE-NKM7 slot 5, 50000 words/s"), std::string::npos);
    }
    std::remove(file.c_str());
  }
}

// On a terminal the line is redrawn in place and wiped before the summary;
// the words on standard output are the same either way.
TEST_F(NkmTest, TheProgressLineIsShownOnATerminalOnlyAndNotWithQuiet) {
  StartServer();
  const std::vector<std::string> stream = {"stream", "--rate", "100000", "--words",
                                           "120000", "-o",     "-"};
  // The last argument puts the process on a terminal, without which no progress line is drawn. At
  // 100000 words/s the 120000 words take about 1.2 s, time enough for the line to appear.
  NkmProcess shown(stream, Environment(), true);
  const NkmRun run = shown.Wait();
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.size(), 120000u * 8);
  // A carriage return and the escape that clears to the end of the line come before each redraw.
  // The later searches start from here, so that text before the first progress line cannot satisfy
  // them.
  const std::size_t line = run.err.find("\r\033[Kwords ");
  ASSERT_NE(line, std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" of 120000, ", line), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" elapsed, ", line), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" left", line), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("\r\033[Kstream of ONE-NKM7 slot 5: complete"), std::string::npos)
      << "the line is wiped before the summary: " << run.err;

  std::vector<std::string> quiet_stream = stream;
  quiet_stream.push_back("--quiet");
  NkmProcess quiet(quiet_stream, Environment(), true);
  const NkmRun quiet_run = quiet.Wait();
  ASSERT_EQ(quiet_run.exit_code, 0) << quiet_run.err;
  // The counter pattern starts again with each run, so two captures of equal length are equal byte
  // for byte, and the progress line can have put nothing into the words.
  EXPECT_EQ(quiet_run.out, run.out);
  EXPECT_EQ(quiet_run.err.find('\033'), std::string::npos) << quiet_run.err;
  // With --quiet the summary has to be the very first thing on standard error, still printed
  // though the progress line is not.
  EXPECT_EQ(quiet_run.err.rfind("stream of ONE-NKM7 slot 5: complete", 0), 0u) << quiet_run.err;
}

// The line says what kind of capture it follows: the events of a triggered
// one, no end of a continuous one, the newest file of a split one.
TEST_F(NkmTest, TheProgressLineNamesEventsTheEndlessCaptureAndTheNewestFile) {
  StartServer();
  CaptureFolder folder;
  struct Case {
    std::vector<std::string> arguments;
    std::string shown;
    bool stopped;  // by a signal, as a continuous capture ends
  };
  // Each text is one that belongs to its kind of capture. The split one makes six files of 20000
  // words; part-000 is the start of all their numbers, so it does not matter which file the line
  // shows when it is drawn.
  const std::vector<Case> cases = {
      {{"--words", "120000", "--trigger", "in3=r", "--repeat", "0"}, ", events ", false},
      {{"--continuous"}, " elapsed, until Ctrl-C", true},
      {{"--words", "120000", "--split-words", "20000", "-o", folder.File("part.raw")},
       ", file " + folder.File("part-000"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::vector<std::string> arguments = {"stream", "--rate", "100000"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    NkmProcess nkm(arguments, Environment(), true);
    ASSERT_TRUE(nkm.started());
    if (c.stopped) {
      // Lets the progress line be drawn at least once before the signal; a capture stopped too
      // early might end without one.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      nkm.Signal(SIGINT);
    }
    const NkmRun run = nkm.Wait(30000);
    // An interrupt is the normal end of a continuous capture, so this is 0 for all three cases.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::size_t line = run.err.find("\r\033[Kwords ");
    ASSERT_NE(line, std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.shown, line), std::string::npos) << run.err;
  }
}

// The options must win over the environment, even over values that could not be used. The second
// half compares the checks of --address with those of the library, so that the two cannot drift
// apart.
TEST_F(NkmTest, AddressAndPortOverrideTheEnvironment) {
  StartServer();
  const std::string port = std::to_string(server_->port());
  // The first leads to a port where nothing listens, the second cannot be read at all. A run that
  // looked at either would fail.
  const std::vector<std::vector<std::string>> environments = {
      {"NKM_SERVER_PORT=" + std::to_string(nkm::test::UnusedPort())},
      {"NKM_SERVER_PORT=not-a-port", "NKM_SERVER_ADDRESS=also wrong"}};
  for (const auto& environment : environments) {
    for (const char* address : {"127.0.0.1", "localhost"}) {
      const NkmRun run = RunNkm({"--address", address, "--port", port, "list"}, environment);
      EXPECT_EQ(run.exit_code, 0) << address << ", " << environment[0] << ": " << run.err;
      EXPECT_NE(run.out.find("ONE-NKM7"), std::string::npos);
    }
  }
  // --address refuses, as a usage error of the option, just what the library
  // refuses in NKM_SERVER_ADDRESS as a bad setting; the rest reach the open.
  for (const std::string& address : std::vector<std::string>{
           "[::1]:7966", "127.0.0.1:7707", "[localhost]", "[::1", "::1]", "10.0.0", "999.0.0.1",
           "local host", "host/name", "", std::string(254, 'a'), "127.0.0.1", "localhost",
           "localhost.", "::1", "[::1]", std::string(253, 'a')}) {
    // The same address goes in once through the variable and once through the option, and the
    // first run sets what the second must do. The list has names of 253 and 254 characters, as 253
    // is the most a DNS name can have. The timeout limits the wait for names that lead nowhere.
    const NkmRun by_variable =
        RunNkm({"--port", port, "list"}, {"NKM_SERVER_ADDRESS=" + address, "NKM_TIMEOUT_MS=2000"});
    // Exit code 3 alone is not enough, as a name that cannot be reached gives it too. Only the
    // bad-setting error means that the address itself was refused.
    const bool library_refuses =
        by_variable.exit_code == 3 &&
        by_variable.err.find("NKM_ERR_BAD_SETTING (-14)") != std::string::npos;
    const NkmRun by_option =
        RunNkm({"--address", address, "--port", port, "list"}, {"NKM_TIMEOUT_MS=2000"});
    if (library_refuses) {
      EXPECT_EQ(by_option.exit_code, 2) << address << ": " << by_option.err;
      EXPECT_TRUE(by_option.err.starts_with("nkm: --address: " + address + " is not"))
          << by_option.err;
      // The user gave an option, so the message must not speak of a variable that was not set.
      EXPECT_EQ(by_option.err.find("NKM_SERVER_ADDRESS"), std::string::npos) << by_option.err;
    } else {
      // An address both accept may still fail to connect; what counts is that both ways end alike,
      // such as 0 for 127.0.0.1.
      EXPECT_EQ(by_option.exit_code, by_variable.exit_code)
          << address << ": " << by_option.err << " / " << by_variable.err;
    }
  }
  // Both kinds are among them.
  EXPECT_EQ(RunNkm({"--address", "[::1]:7966", "list"}).exit_code, 2);
  EXPECT_EQ(RunNkm({"--address", "localhost", "--port", port, "list"}).exit_code, 0);
  // The environment holds the unused port, so success shows that --port is also read when it comes
  // after the command.
  const NkmRun after = RunNkm({"list", "--port", port}, environments[0]);
  EXPECT_EQ(after.exit_code, 0) << "the server options after the command too: " << after.err;
}

TEST_F(NkmTest, AFailedOpenNamesTheAddressesOfTheNameItTried) {
  // A server on IPv6 loopback alone, and localhost, which this machine's
  // hosts file may give as 127.0.0.1 only.
  nkm::test::ServerProcess server({"--listen", "::1"});
  ASSERT_TRUE(server.Start()) << server.error();
  const std::string port = std::to_string(server.port());
  const NkmRun run = RunNkm({"--port", port, "list"}, {"NKM_SERVER_ADDRESS=localhost"});
  // Where localhost is ::1 too, the list just works.
  if (run.exit_code != 0) {
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_NE(run.err.find("connecting to the crate server at localhost:" + port + " ("),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("127.0.0.1"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("NKM_ERR_CONNECT (-5)"), std::string::npos) << run.err;
  }
  // Shows that the server was up and could be reached by its address, so a failure above came from
  // what localhost stands for.
  EXPECT_EQ(RunNkm({"--address", "::1", "--port", port, "list"}).exit_code, 0);
}

// The whole output is compared, so an added line fails as well. The expected versions come from
// the build, which means a tool that loads other libraries than it was built with is noticed here.
TEST_F(NkmTest, VersionNamesTheToolAndBothLibraries) {
  const NkmRun run = RunNkm({"--version"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, std::string("nkm ") + NKM_TOOL_VERSION + "\nlibnkmapi " +
                         NKM_EXPECTED_LIBRARY_VERSION + "\nlibnkm7api " +
                         NKM_EXPECTED_LIBRARY_VERSION + "\n");
}

TEST_F(NkmTest, HelpOfEveryCommandHasExamples) {
  for (const std::string command : {"list", "port", "marks", "stream", "repair"}) {
    const NkmRun run = RunNkm({command, "--help"});
    EXPECT_EQ(run.exit_code, 0) << command;
    // The heading must be followed directly by an example of the command itself, so help text
    // copied from another command does not pass.
    EXPECT_NE(run.out.find("Examples:\n  nkm " + command), std::string::npos) << run.out;
  }
  const NkmRun top = RunNkm({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_NE(top.out.find("Exit codes:"), std::string::npos) << top.out;
}

// One command line that must fail. In the table below, 2 is a mistake in the arguments or in what
// they name, and 3 is a server that cannot be reached.
struct BadInput {
  std::vector<std::string> arguments;
  int exit_code;
  std::string message;  // part of the one line on stderr
};

// Needs the demo crates: with six NKM7 modules, a port command without crate and slot has no
// single module to fall back on and must ask.
TEST_F(NkmTest, EachKindOfBadInputHasItsExitCodeAndOneLine) {
  StartServer("");
  const std::string unused = std::to_string(nkm::test::UnusedPort());
  // A crate is named by its serial or its index, so "0" finds NKM-0001 while "7" is neither. The
  // stream cases use crate 1 slot 1, which does hold an NKM7, so that the option at fault is the
  // one thing wrong. With an unused port, an IPv6 address is shown in brackets whether or not it
  // was typed with them, to keep it apart from the port.
  const std::vector<BadInput> cases = {
      {{"port"}, 2, "the server has 6 NKM7 modules: name CRATE and SLOT"},
      {{"port", "NO-SUCH-CRATE", "3"}, 2, "no crate \"NO-SUCH-CRATE\" on the server"},
      {{"port", "7", "3"}, 2, "no crate \"7\""},
      {{"port", "NKM-0001", "2"}, 2, "slot 2 of crate NKM-0001 is empty (NKM7 slots: 3, 4, 8)"},
      {{"port", "0", "1"}, 2, "slot 1 of crate NKM-0001 holds module 0x0101, not an NKM7"},
      {{"port", "NKM-0001", "17"}, 2, "slot: Value 17 not in range 1 to 16"},
      {{"stream", "1", "1", "--rate", "30000000", "--words", "10"},
       2,
       "--rate: 30000000 is not a number from 1 to 20000000"},
      {{"stream", "1", "1", "--rate", "1000", "--words", "10", "-o", "/nonexistent-dir/x.raw"},
       2,
       "cannot create capture file '/nonexistent-dir/x.raw': No such file or directory"},
      {{"stream", "1", "1", "--rate", "1000", "--words", "10", "--format", "wav", "-o", "-"},
       2,
       "--format: wav not in {raw,csv,vcd,sr,h5}"},
      {{"stream", "1", "1", "--rate", "1000"}, 2, "--words, --seconds, --continuous or --trigger"},
      {{"stream", "1", "1", "--rate", "1000", "--words", "5", "--gtkw", "-o", "x.csv"},
       2,
       "a GTKWave save file needs a vcd file"},
      {{"stream", "1", "1", "--rate", "1000", "--words", "5", "--seconds", "1"}, 2, "excludes"},
      {{"stream", "1", "1", "--rate", "fast", "--words", "5"}, 2, "--rate"},
      {{"repair"}, 2, "file is required"},
      {{"repair", "."}, 2, "'.' is not a plain file"},
      {{"frobnicate"},
       2,
       "unknown command \"frobnicate\": list, port, marks, stream, repair or measure"},
      {{"stream", "--rate", "10", "--frob"}, 2, "--frob (nkm stream --help)"},
      {{}, 2, "A subcommand is required"},
      {{"--port", unused, "list"},
       3,
       "connecting to the crate server at 127.0.0.1:" + unused + ": NKM_ERR_CONNECT (-5): "},
      {{"--port", unused, "port", "NKM-0001", "3"}, 3, "NKM_ERR_CONNECT (-5)"},
      {{"--address", "::1", "--port", unused, "list"},
       3,
       "connecting to the crate server at [::1]:" + unused + ": NKM_ERR_CONNECT (-5): "},
      {{"--address", "[::1]", "--port", unused, "list"}, 3, "at [::1]:" + unused + ": "},
  };
  for (const BadInput& bad : cases) {
    std::string line;
    // Joins the arguments so that a failed check shows which command line it was.
    for (const std::string& a : bad.arguments) line += a + " ";
    const NkmRun run = Nkm(bad.arguments);
    EXPECT_EQ(run.exit_code, bad.exit_code) << line << "\n" << run.err;
    EXPECT_NE(run.err.find(bad.message), std::string::npos) << line << "\n" << run.err;
    // Errors go to standard error alone, so a program reading standard output gets nothing it
    // could take for a result.
    EXPECT_EQ(run.out, "") << line;
    // Exactly one newline: the message is a single finished line, with no usage text after it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << line << "\n" << run.err;
  }
}

}  // namespace
}  // namespace nkm::tool::test
