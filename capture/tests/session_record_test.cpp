// A session recording the counter module of a real server: every format to
// a file, no file, numbered files and their ring, and what the session tells
// the person who started it.
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "session_fixture.h"
#include "zip_entries.h"

namespace nkm::capture_test {
namespace {

using capture::test::ZipEntries;
using nlohmann::json;

// The samples of an sr file's logic entries, in order, 4 data bytes and a
// flags byte each, checked against the counter; how many there are.
uint64_t CounterSamples(const std::map<std::string, std::string>& entries) {
  // Runs on across the chunks, so a word lost or doubled where two chunks meet shows as a
  // mismatch.
  uint64_t index = 0;
  // Chunks are numbered from 1 and the first number that is absent ends the loop. A chunk missing
  // in the middle therefore gives too low a count, which the caller's comparison catches.
  for (int chunk = 1; entries.count("logic-1-" + std::to_string(chunk)) > 0; ++chunk) {
    const std::string& samples = entries.at("logic-1-" + std::to_string(chunk));
    EXPECT_EQ(samples.size() % 5, 0u);
    // Each step takes one 5-byte sample. The bound keeps the copy inside the entry even when its
    // size is not a multiple of 5, which the check above has then reported.
    for (std::size_t at = 0; at + 5 <= samples.size(); at += 5, ++index) {
      uint32_t word = 0;
      std::memcpy(&word, samples.data() + at, 4);
      if (word != static_cast<uint32_t>(index)) {
        ADD_FAILURE() << "chunk " << chunk << " sample " << at / 5 << " reads " << word;
        // Gives the number of good samples before the first bad one, so the caller's count fails
        // too.
        return index;
      }
    }
  }
  return index;
}

std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class RecordTest : public ServerSessionTest {};

// Each format, named by the extension or by the format, holds the words the
// summary counts, and the summary reads as the tool's does.
TEST_F(RecordTest, EachFormatHoldsEveryWordRecorded) {
  struct Case {
    const char* name;
    const char* format;  // null: from the extension
  };
  // "words.bin" with "sr" shows that a format given goes before the extension. "words" has
  // neither, and the last branch below expects it to be raw.
  const Case cases[] = {{"words.raw", nullptr}, {"words.csv", nullptr}, {"words.vcd", nullptr},
                        {"words.sr", nullptr},  {"words.bin", "sr"},    {"words", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder_.File(c.name);
    Session session;
    UseModule(session, 200000);
    ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), c.format), NKMC_OK);
    ASSERT_EQ(NKMC_SetWords(session, 30000), NKMC_OK);
    ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
    const NKMC_Summary summary = session.Summary();
    EXPECT_EQ(summary.End, NKMC_END_COMPLETE);
    EXPECT_EQ(summary.Words, 30000u);
    EXPECT_EQ(summary.WordsAsked, 30000u);
    EXPECT_EQ(summary.CheckFailures, 0u);
    EXPECT_EQ(summary.Rate, 200000);
    // Zero or more means that a file was completed; a session without a file gives a negative
    // value, as the next test checks.
    EXPECT_GE(summary.FileCompleteSeconds, 0);
    const std::string bytes = ReadWholeFile(path);
    const std::string name = c.name;
    // The only case that names a format names "sr", so a format that is not null is enough to
    // choose the zip check. A new case with another format needs this condition changed.
    if (c.format != nullptr || name.ends_with(".sr")) {
      const auto entries = ZipEntries(bytes);
      EXPECT_EQ(entries.count("metadata"), 1u);
      EXPECT_EQ(CounterSamples(entries), 30000u);
    } else if (name.ends_with(".csv")) {
      // A lower bound, because lines that hold no word, such as a heading, are counted as well.
      EXPECT_GE(LineCount(bytes), 30000u);
      // The last word is 30000 - 1 = 29999, which is 0x752F. The leading newline ties the match to
      // the start of a row, so that 129999 would not pass for it.
      EXPECT_NE(bytes.find("\n29999,0x0000752F,"), std::string::npos) << "a line a word";
    } else if (name.ends_with(".vcd")) {
      EXPECT_NE(bytes.find("$enddefinitions"), std::string::npos);
    } else {
      const auto words = RawWords(path);
      EXPECT_EQ(words.size(), 30000u);
      ExpectCounterWords(words, 0, c.name);
    }
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // a prefix; the lines after it may vary.
    EXPECT_EQ(session.Text().rfind("stream of NKM-0001 slot 3: complete\n"
                                   "  words               30000 of 30000\n",
                                   0),
              0u)
        << session.Text();
  }
}

TEST_F(RecordTest, WithoutAFileTheWordsAreCheckedAndCounted) {
  Session session;
  UseModule(session, 200000);
  // A length in seconds is turned into words at the session's rate, not measured by the clock,
  // which is why the count below can be exact.
  ASSERT_EQ(NKMC_SetSeconds(session, 0.1), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  const NKMC_Summary summary = session.Summary();
  EXPECT_EQ(summary.Words, 20000u) << "0.1 s of 200000 words a second";
  EXPECT_LT(summary.FileCompleteSeconds, 0) << "no file";
  EXPECT_EQ(session.Json()["end"], "complete");
}

// A ring of numbered files: the kept ones follow on from one another word for
// word, the oldest gone, and the summary names the first and last kept.
TEST_F(RecordTest, NumberedFilesOfARingJoinWithNoWordLostOrDoubled) {
  const std::string path = folder_.File("ring.raw");
  Session session;
  UseModule(session, 200000);
  ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
  ASSERT_EQ(NKMC_SetWords(session, 100000), NKMC_OK);
  // Files of 15000 words with the last 3 kept: 100000 words fill six files (90000 words) and put
  // 10000 in a seventh, so numbers 5 to 7 remain.
  ASSERT_EQ(NKMC_SetSplit(session, 15000, 0, 3), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  const json summary = session.Json();
  EXPECT_EQ(summary["files"]["written"], 7);
  EXPECT_EQ(summary["files"]["first_kept"], folder_.File("ring-0005.raw"));
  EXPECT_EQ(summary["files"]["last_kept"], folder_.File("ring-0007.raw"));
  EXPECT_EQ(session.Summary().FilesWritten, 7u);
  EXPECT_FALSE(std::filesystem::exists(folder_.File("ring-0004.raw")));
  for (int number = 5; number <= 7; ++number) {
    char name[32];
    std::snprintf(name, sizeof name, "ring-%04d.raw", number);
    const auto words = RawWords(folder_.File(name));
    // File 5 starts at word 4 * 15000 = 60000 and file 7 at 90000, where only 10000 words are
    // left. Starting each check at the word worked out from the number proves that neighbours
    // join.
    const uint64_t first = static_cast<uint64_t>(number - 1) * 15000;
    EXPECT_EQ(words.size(), std::min<uint64_t>(15000, 100000 - first)) << name;
    ExpectCounterWords(words, first, name);
  }
}

TEST_F(RecordTest, SplitSecondsCountStreamTimeInWords) {
  const std::string path = folder_.File("part.sr");
  Session session;
  UseModule(session, 100000);
  ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
  ASSERT_EQ(NKMC_SetSeconds(session, 0.5), NKMC_OK);
  // 0.2 s at 100000 words a second is 20000 words a file, and the 50000 words of 0.5 s make files
  // of 20000, 20000 and 10000.
  ASSERT_EQ(NKMC_SetSplit(session, 0, 0.2, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  EXPECT_EQ(session.Summary().FilesWritten, 3u);
  const uint64_t expected[] = {20000, 20000, 10000};
  for (int number = 1; number <= 3; ++number) {
    const std::string name = folder_.File("part-000" + std::to_string(number) + ".sr");
    const auto entries = ZipEntries(ReadWholeFile(name));
    uint64_t samples = 0;
    for (const auto& [entry, bytes] : entries) {
      // Only the logic entries hold samples, at 5 bytes each; the others, such as the metadata,
      // must not be counted.
      if (entry.starts_with("logic-1-")) samples += bytes.size() / 5;
    }
    EXPECT_EQ(samples, expected[number - 1]) << name;
  }
}

void KeepNotice(void* user, const char* text) {
  // The push makes a string of its own from the text, so the test does not depend on how long the
  // library keeps it.
  static_cast<std::vector<std::string>*>(user)->push_back(text);
}

// The rate the module runs at when it differs, and numbered files of an
// earlier capture, are told; none of those files is removed.
TEST_F(RecordTest, NoticesNameTheRateRunAndTheEarlierFiles) {
  const std::string path = folder_.File("run.raw");
  // The gap between 2 and 9 shows that the notice counts the files that are there, three, and not
  // the span of their numbers.
  for (const char* name : {"run-0001.raw", "run-0002.raw", "run-0009.raw"}) {
    std::FILE* file = std::fopen(folder_.File(name).c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  // Declared before the session, and so destroyed after it: the session holds a pointer to this
  // vector until it is freed.
  std::vector<std::string> notices;
  Session session;
  UseModule(session, 1500.4);
  ASSERT_EQ(NKMC_SetNotice(session, KeepNotice, &notices), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
  ASSERT_EQ(NKMC_SetWords(session, 300), NKMC_OK);
  // 300 words in files of 100 make numbers 1 to 3. Number 9 is out of reach and must still be
  // there at the end.
  ASSERT_EQ(NKMC_SetSplit(session, 100, 0, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0],
            "NKM-0001 slot 3 runs at 1500 words/s, the nearest rate it has to the 1500.4 asked");
  EXPECT_EQ(notices[1], "3 numbered files of an earlier capture are there, " +
                            folder_.File("run-0001.raw") + " to " + folder_.File("run-0009.raw") +
                            "; this capture writes over those its numbers reach and leaves the "
                            "others as they are");
  EXPECT_TRUE(std::filesystem::exists(folder_.File("run-0009.raw")));
  EXPECT_EQ(session.Summary().Rate, 1500);
}

// A rate the module does not have is the module library's error, named.
TEST_F(RecordTest, ARateTheModuleDoesNotHaveIsAModuleError) {
  Session session;
  UseModule(session, 1e12);
  ASSERT_EQ(NKMC_SetWords(session, 10), NKMC_OK);
  // UseModule has already set this rate with NKMC_OK, so the refusal comes only when the session
  // runs and the module library is asked.
  EXPECT_EQ(NKMC_Run(session), NKMC_ERR_MODULE);
  EXPECT_EQ(NKMC_ModuleResult(session), NKM7_ERR_BAD_RATE);
  EXPECT_EQ(session.Error().rfind("rate 1000000000000: NKM7_ERR_BAD_RATE (-22): ", 0), 0u)
      << session.Error();
}

TEST_F(RecordTest, PacketsAreOfTheSizeAskedAndTheRateHeldIsMeasuredOverTwoOrMore) {
  Session session;
  UseModule(session, 200000);
  ASSERT_EQ(NKMC_SetWords(session, 100000), NKMC_OK);
  ASSERT_EQ(NKMC_SetPacket(session, 7000, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  const NKMC_Summary summary = session.Summary();
  // 14 packets of 7000 words are 98000, and the last holds the remaining 2000. That smaller packet
  // is what was asked for, so it does not count as short.
  EXPECT_EQ(summary.Packets, 15u) << "14 of 7000 words and the rest";
  EXPECT_EQ(summary.ShortPackets, 0u);
  // The rate held is measured on a real stream, so the test allows a quarter either way of the
  // 200000 asked.
  EXPECT_GT(summary.RateHeld, 150000.0);
  EXPECT_LT(summary.RateHeld, 250000.0);

  Session one_packet;
  UseModule(one_packet, 1000000);
  ASSERT_EQ(NKMC_SetWords(one_packet, 5), NKMC_OK);
  ASSERT_EQ(NKMC_Run(one_packet), NKMC_OK) << one_packet.Error();
  // A negative number in the summary and null in the JSON both stand for a rate that was not
  // measured; readers of either must test for it before using the value.
  EXPECT_LT(one_packet.Summary().RateHeld, 0) << "not measured";
  EXPECT_TRUE(one_packet.Json()["rate_held"].is_null());
  EXPECT_NE(one_packet.Text().find("  rate held           not measured: fewer than two packets"),
            std::string::npos);
}

// The mark modes are the record's: an external start-mark source, whose
// mark the server makes, triggers a window with the flag on its word.
TEST_F(RecordTest, AnExternalStartMarkTheRecordsSourceTakesTriggers) {
  const std::string file = folder_.File("mark.csv");
  // Set on the record itself, before the session starts, because no session call in this test
  // chooses the mark's source.
  module_.StartMarkMode = NKM7_MARK_EXTERNAL;
  Session session;
  UseModule(session, 100000);
  ASSERT_EQ(NKMC_SetOutput(session, file.c_str(), nullptr), NKMC_OK);
  ASSERT_EQ(NKMC_SetTrigger(session, "start_mark", 10, 10, 1, 30), NKMC_OK);
  ASSERT_EQ(NKMC_Start(session), NKMC_OK) << session.Error();
  int counted = 0;
  for (int i = 0; i < 400 && counted == 0; ++i) {
    // A mark sent before the module takes external marks is answered with 0 counted, so the
    // request is repeated every 50 ms, up to 400 times, about 20 s. The loop ends at the first one
    // counted, which leaves exactly one event to find.
    json answer;
    ASSERT_EQ(server_->Control(R"({"command":"external_mark","mark":"start"})", &answer), 0);
    counted = answer.value("counted", 0);
    if (counted == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(counted, 1) << "the module never took an external mark";
  ASSERT_EQ(NKMC_Wait(session, 30000), NKMC_OK) << session.Error();
  EXPECT_EQ(session.Summary().End, NKMC_END_COMPLETE);
  const json events = session.Json()["trigger"]["event_list"];
  ASSERT_EQ(events.size(), 1u);
  const uint64_t at = events[0]["trigger_index"].get<uint64_t>();
  std::istringstream rows(ReadWholeFile(file));
  std::string row;
  // The file's first line is a heading, so the row with index n is line n + 1 counted from 0. For
  // an index of 10 the loop reads 12 lines and leaves the last of them in the row.
  for (uint64_t line = 0; line <= at + 1; ++line) std::getline(rows, row);
  EXPECT_EQ(row.substr(row.size() - 4), ",1,0") << "start_mark set on the trigger word: " << row;
}

// A second record asking another rate of a module that streams is refused by
// the module library, which the session names; the running stream goes on.
TEST_F(RecordTest, AnotherRateThanTheOneRunningIsTheModuleLibrarysRefusal) {
  Session running;
  UseModule(running, 1000);
  ASSERT_EQ(NKMC_SetContinuous(running, 1), NKMC_OK);
  ASSERT_EQ(NKMC_Start(running), NKMC_OK) << running.Error();
  TModuleRecord other{};
  ASSERT_EQ(NKM7_Init(&other), NKM7_OK);
  const int32_t opened = NKM7_Open(&other, 0x7F000001u, server_->port(), kCrate, kCounterSlot);
  // Either answer will do for a module that already streams; what the test is after is the refusal
  // when the session runs.
  ASSERT_TRUE(opened == NKM7_OK || opened == NKM7_ERR_MODULE_BUSY) << opened;
  {
    // The inner block frees this session before its record is closed below, as the session was
    // given the record's address.
    Session refused;
    ASSERT_EQ(NKMC_SetModule(refused, &other, kCrate, kCounterSlot), NKMC_OK);
    ASSERT_EQ(NKMC_SetRate(refused, 100000), NKMC_OK);
    ASSERT_EQ(NKMC_SetSeconds(refused, 1), NKMC_OK);
    EXPECT_EQ(NKMC_Run(refused), NKMC_ERR_MODULE);
    EXPECT_EQ(NKMC_ModuleResult(refused), NKM7_ERR_SETTINGS_IN_USE);
    EXPECT_NE(refused.Error().find("NKM7_ERR_SETTINGS_IN_USE"), std::string::npos);
  }
  NKM7_Close(&other);
  // A wait of 0 ms only asks for the state, and so does not hold up the stream.
  EXPECT_EQ(NKMC_Wait(running, 0), NKMC_RUNNING) << "the running stream goes on";
  // A continuous session has no length, so without this stop the wait below would run into its
  // time limit.
  ASSERT_EQ(NKMC_Stop(running, 0), NKMC_OK);
  EXPECT_EQ(NKMC_Wait(running, 30000), NKMC_OK);
  EXPECT_EQ(running.Summary().CheckFailures, 0u);
  EXPECT_EQ(running.Summary().ShortPackets, 0u);
}

}  // namespace
}  // namespace nkm::capture_test
