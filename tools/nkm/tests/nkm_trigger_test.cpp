// Triggered streams of counter words, where word n is n and line k rises at
// every word n with n mod 2^(k+1) == 2^k: each case knows its trigger words,
// and each window must hold the counter's words and the very words (and mark
// words) of a plain capture of the same stream.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "nkm_fixture.h"

namespace nkm::tool::test {
namespace {

using json = nlohmann::json;

const std::vector<std::string> kStream = {"stream", "--rate", "200000", "--packet", "5000"};

std::vector<std::string> Stream(const std::vector<std::string>& more) {
  return Joined(kStream, more);
}

struct Word {
  uint32_t data, mark;
  bool operator==(const Word&) const = default;
};

std::vector<Word> RawWords(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<Word> words(bytes.size() / 8);
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::memcpy(&words[i].data, bytes.data() + 8 * i, 4);
    std::memcpy(&words[i].mark, bytes.data() + 8 * i + 4, 4);
  }
  return words;
}

std::vector<std::vector<std::string>> CsvLines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream fields_in(line);
    for (std::string field; std::getline(fields_in, field, ',');) fields.push_back(field);
    lines.push_back(fields);
  }
  return lines;
}

class NkmTriggerTest : public NkmTest {
 protected:
  void SetUp() override {
    StartServer();
    plain_path_ = TempPath("plain.raw");
    const NkmRun plain = Nkm(Stream({"--words", "200000", "-o", plain_path_}));
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    plain_ = RawWords(plain_path_);
    ASSERT_EQ(plain_.size(), 200000u);
  }
  void TearDown() override {
    std::remove(plain_path_.c_str());
    NkmTest::TearDown();
  }
  std::string plain_path_;
  std::vector<Word> plain_;
};

struct Case {
  std::string condition;
  uint64_t pre, post, repeat;
  std::vector<uint64_t> triggers;
};

TEST_F(NkmTriggerTest, EachWindowHoldsTheWordsOfAPlainCaptureAroundItsTriggerWord) {
  const std::vector<Case> cases = {
      // in12 rises at 4096, then every 8192 words.
      {"in12=r", 1000, 9000, 3, {4096, 12288, 20480}},
      // in3 rises at 8 mod 16, in5 is high at 32..63 mod 64: 40, 56, 104.
      {"in3=r,in5=1", 5, 5, 3, {40, 56, 104}},
      // A window that starts before the stream: the file holds what there was.
      {"in10=r", 2000, 10, 1, {1024}},
      // Windows of 2 * 3000 + 1 words every 4096 overlap: each is whole.
      {"in11=f", 3000, 3000, 4, {4096, 8192, 12288, 16384}},
      // in4 rises at 16 mod 32; in7 high and in8 low at 128..255 mod 512.
      {"in7=1,in8=0,in4=r", 0, 0, 2, {144, 176}},
      // Levels meet on the stream's first word already.
      {"in0=0", 0, 3, 2, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition + " pre " + std::to_string(c.pre) + " post " + std::to_string(c.post));
    const std::string file = TempPath("events.raw");
    const NkmRun run = Nkm(Stream(
        {"--trigger", c.condition, "--pre", std::to_string(c.pre), "--post", std::to_string(c.post),
         "--repeat", std::to_string(c.repeat), "--trigger-timeout", "1", "-o", file, "--json"}));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const json summary = JsonOf(run.out);
    EXPECT_EQ(summary["end"], "complete");
    ASSERT_EQ(summary["trigger"]["events"], c.triggers.size());
    const std::vector<Word> words = RawWords(file);
    const auto index = CsvLines(ReadFile(file + ".events"));
    ASSERT_EQ(index.size(), c.triggers.size() + 1);
    EXPECT_EQ(index[0][0], "event");
    uint64_t file_word = 0;
    for (std::size_t i = 0; i < c.triggers.size(); ++i) {
      const uint64_t t = c.triggers[i];
      const uint64_t first = t < c.pre ? 0 : t - c.pre;
      const uint64_t count = t + c.post + 1 - first;
      const json& event = summary["trigger"]["event_list"][i];
      EXPECT_EQ(event["trigger_word"], t);
      EXPECT_EQ(event["first_word"], first);
      EXPECT_EQ(event["words"], count);
      EXPECT_EQ(event["trigger_index"], t - first);
      EXPECT_EQ(event["file_word"], file_word);
      EXPECT_EQ(event["pre_short"], t < c.pre);
      EXPECT_EQ(index[i + 1], (std::vector<std::string>{
                                  std::to_string(i + 1), std::to_string(t), std::to_string(first),
                                  std::to_string(count), std::to_string(t - first),
                                  std::to_string(file_word), t < c.pre ? "1" : "0", "0"}));
      ASSERT_LE(file_word + count, words.size());
      for (uint64_t w = 0; w < count; ++w) {
        ASSERT_EQ(words[file_word + w].data, first + w) << "event " << i + 1 << " word " << w;
        ASSERT_EQ(words[file_word + w], plain_[first + w]) << "event " << i + 1 << " word " << w;
      }
      file_word += count;
    }
    EXPECT_EQ(words.size(), file_word);
    std::remove(file.c_str());
    std::remove((file + ".events").c_str());
  }
}

TEST_F(NkmTriggerTest, RepeatZeroCatchesEveryEventUntilTheStreamsEnd) {
  // in12 rises at 4096 + 8192 k: 12 times in 100000 words, the last at 94208,
  // whose 9000 words after pass the stream's end.
  const NkmRun run = Nkm(Stream({"--trigger", "in12=r", "--repeat", "0", "--pre", "1000", "--post",
                                 "9000", "--words", "100000", "--json"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json summary = JsonOf(run.out);
  EXPECT_EQ(summary["words"], 100000);
  ASSERT_EQ(summary["trigger"]["events"], 12);
  const json& events = summary["trigger"]["event_list"];
  for (int k = 0; k < 12; ++k) EXPECT_EQ(events[k]["trigger_word"], 4096 + 8192 * k);
  EXPECT_EQ(events[10]["post_short"], false);
  EXPECT_EQ(events[11]["post_short"], true);
  EXPECT_EQ(events[11]["words"], 100000 - 94208 + 1000);
}

TEST_F(NkmTriggerTest, VcdAndCsvFilesSayWhichWordIsTheTriggerWord) {
  const std::string vcd = TempPath("event.vcd");
  NkmRun run = Nkm(Stream(
      {"--trigger", "in6=r", "--pre", "10", "--post", "20", "--repeat", "2", "-o", vcd, "--json"}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const auto& [number, word] : {std::pair{1, 64}, std::pair{2, 192}}) {
    const std::string name =
        vcd.substr(0, vcd.size() - 4) + "-000" + std::to_string(number) + ".vcd";
    const std::string text = ReadFile(name);
    EXPECT_NE(text.find("$comment\n  trigger in6=r at word 10 of this file (word " +
                        std::to_string(word) +
                        " of the stream), 10 words before it, 20 after\n"
                        "$end\n"),
              std::string::npos)
        << name << ":\n"
        << text.substr(0, 400);
    EXPECT_EQ(JsonOf(run.out)["trigger"]["event_list"][number - 1]["file"], name);
    std::remove(name.c_str());
  }
  const std::string csv = TempPath("event.csv");
  run = Nkm(Stream({"--trigger", "in6=f", "--pre", "1", "--post", "1", "-o", csv}));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto lines = CsvLines(ReadFile(csv));
  ASSERT_EQ(lines.size(), 4u);  // a header, then words 127, 128, 129
  EXPECT_EQ(CsvLines(ReadFile(csv + ".events"))[1],
            (std::vector<std::string>{"1", "128", "127", "3", "1", "0", "0", "0"}));
  std::remove(csv.c_str());
  std::remove((csv + ".events").c_str());
}

TEST_F(NkmTriggerTest, NoTriggerWordInTimeEndsWithItsOwnCode) {
  // in14 rises at 16384, then not again for 32768 words: 0.1 s is 20000 words.
  const std::string file = TempPath("timeout.raw");
  const NkmRun run = Nkm(Stream({"--trigger", "in14=r", "--pre", "0", "--post", "0", "--repeat",
                                 "3", "--trigger-timeout", "0.1", "-o", file, "--json"}));
  EXPECT_EQ(run.exit_code, 4) << run.err;
  const json summary = JsonOf(run.out);
  EXPECT_EQ(summary["end"], "trigger timeout");
  EXPECT_EQ(summary["trigger"]["events"], 1) << "the event before the time-out is kept";
  EXPECT_EQ(RawWords(file), (std::vector<Word>{plain_[16384]}));
  std::remove(file.c_str());
  std::remove((file + ".events").c_str());

  const NkmRun never = Nkm(Stream({"--trigger", "in31=r", "--trigger-timeout", "0.05"}));
  EXPECT_EQ(never.exit_code, 4);
  EXPECT_NE(never.err.find("no trigger word within 0.05 s (--trigger-timeout)\n"),
            std::string::npos)
      << never.err;
}

TEST_F(NkmTriggerTest, ALostWordFailsTheCheckAndMakesNoTrigger) {
  // Without word 12288 the words 12287 and 12289 would make a rise of in12
  // that the counter never had; the next rises come one place early.
  Control({"drop-word", "--after", "12288"});
  const NkmRun run = Nkm(Stream({"--trigger", "in12=r", "--pre", "2", "--post", "2", "--repeat",
                                 "3", "--on-error", "continue", "--json"}));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const json summary = JsonOf(run.out);
  EXPECT_EQ(summary["check_failure_positions"], json::array({12288}));
  EXPECT_EQ(summary["check_failure_lost"], json::array({1}));
  EXPECT_EQ(summary["words_lost"], 1);
  std::vector<uint64_t> triggers;
  for (const json& event : summary["trigger"]["event_list"])
    triggers.push_back(event["trigger_word"]);
  EXPECT_EQ(triggers, (std::vector<uint64_t>{4096, 20479, 28671}));
}

TEST_F(NkmTriggerTest, AWidthTriggerCatchesAOneWordGlitchThatPassesTheCheck) {
  // Lines 19 and 20 stay low for the first 2^19 words: a glitch of each is a
  // high pulse of one word, and in20=h<2 triggers at the word after each of
  // line 20's; line 19's is none of its business.
  Control({"glitch", "--line", "19", "--after", "100000"});
  Control({"glitch", "--line", "20", "--after", "150000"});
  Control({"glitch", "--line", "20", "--after", "400000"});
  const std::string file = TempPath("glitch.raw");
  const NkmRun run =
      Nkm({"stream", "--rate", "1000000", "--trigger", "in20=h<2", "--pre", "1", "--post", "1",
           "--repeat", "0", "--words", "600000", "-o", file, "--json"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const json summary = JsonOf(run.out);
  EXPECT_EQ(summary["check_failures"], 0) << "a glitch is data, not a check failure";
  std::vector<uint64_t> triggers;
  for (const json& event : summary["trigger"]["event_list"])
    triggers.push_back(event["trigger_word"]);
  EXPECT_EQ(triggers, (std::vector<uint64_t>{150001, 400001}));
  const std::vector<Word> words = RawWords(file);
  ASSERT_EQ(words.size(), 6u);
  EXPECT_EQ(words[0].data, 150000u | (1u << 20)) << "the glitched word, before the trigger word";
  EXPECT_EQ(words[1].data, 150001u);
  EXPECT_EQ(words[3].data, 400000u | (1u << 20));
  std::remove(file.c_str());
}

TEST_F(NkmTriggerTest, TheWordsAfterALostOneInItsPacketAreScanned) {
  // The drop falls at the first word of a packet: every rise of in10 after it
  // in that packet (counters 50176, 52224, 54272) is an event, one place early.
  Control({"drop-word", "--after", "50000"});
  const NkmRun run = Nkm(Stream({"--trigger", "in10=r", "--pre", "0", "--post", "0", "--repeat",
                                 "0", "--on-error", "continue", "--words", "60000", "--json"}));
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const json summary = JsonOf(run.out);
  EXPECT_EQ(summary["check_failure_positions"], json::array({50000}));
  EXPECT_EQ(summary["check_failure_lost"], json::array({1}));
  std::vector<uint64_t> triggers;
  for (const json& event : summary["trigger"]["event_list"])
    triggers.push_back(event["trigger_word"]);
  std::vector<uint64_t> expected;
  for (uint64_t counter = 1024; counter <= 60000; counter += 2048) {
    if (counter != 50000) expected.push_back(counter < 50000 ? counter : counter - 1);
  }
  EXPECT_EQ(triggers, expected);
}

TEST_F(NkmTriggerTest, BadTriggerOptionsAreUsageErrorsNamingTheBadPart) {
  std::ifstream in(NKM_TRIGGER_CONDITIONS);
  const json table = json::parse(in);
  for (const json& entry : table["bad"]) {
    const NkmRun run = Nkm(Stream({"--trigger", entry["condition"]}));
    EXPECT_EQ(run.exit_code, 2) << entry["condition"];
    EXPECT_EQ(run.err, "nkm: " + entry["error"].get<std::string>() + "\n");
  }
  const std::vector<std::vector<std::string>> refused = {
      {"--words", "100", "--pre", "5"},              // --pre needs --trigger
      {"--seconds", "1", "--trigger-timeout", "1"},  // needs --trigger
      {"--trigger", "in0=r", "--repeat", "2", "-o", "-", "--format", "vcd"},  // a file an event
      {"--trigger", "in0=r", "--pre", "8388609"},  // past the buffer's bound
      {"--trigger", "in0=r", "--trigger-timeout", "0"},
  };
  for (const auto& arguments : refused) {
    const NkmRun run = Nkm(Stream(arguments));
    EXPECT_EQ(run.exit_code, 2) << arguments[0] << " " << arguments[1] << ": " << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace nkm::tool::test
