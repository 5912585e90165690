// Triggered sessions on the counter module, where word n is n: each case
// knows its trigger words, and each window must hold the very words (and
// mark words) of a plain capture of the same stream.
#include <sstream>

#include "session_fixture.h"

namespace nkm::capture_test {
namespace {

using nlohmann::json;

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

std::vector<uint64_t> TriggerWords(const json& summary) {
  std::vector<uint64_t> words;
  for (const json& event : summary["trigger"]["event_list"]) words.push_back(event["trigger_word"]);
  return words;
}

class TriggerTest : public ServerSessionTest {
 protected:
  void SetUp() override {
    ServerSessionTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string path = folder_.File("plain.raw");
    Session plain;
    UseModule(plain, 200000);
    ASSERT_EQ(NKMC_SetOutput(plain, path.c_str(), nullptr), NKMC_OK);
    ASSERT_EQ(NKMC_SetWords(plain, 200000), NKMC_OK);
    ASSERT_EQ(NKMC_Run(plain), NKMC_OK) << plain.Error();
    plain_ = RawWords(path);
    ASSERT_EQ(plain_.size(), 200000u);
  }
  // A triggered session at 200000 words/s in packets of 5000 words.
  void Triggered(NKMC_Session* session, const char* condition, uint64_t pre, uint64_t post,
                 uint64_t repeat, double timeout = 0) {
    UseModule(session, 200000);
    ASSERT_EQ(NKMC_SetPacket(session, 5000, 0), NKMC_OK);
    ASSERT_EQ(NKMC_SetTrigger(session, condition, pre, post, repeat, timeout), NKMC_OK);
  }
  std::vector<Word> plain_;
};

struct Case {
  const char* condition;
  uint64_t pre, post, repeat;
  std::vector<uint64_t> triggers;
};

TEST_F(TriggerTest, EachWindowHoldsTheWordsOfAPlainCaptureAroundItsTriggerWord) {
  const Case cases[] = {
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
    SCOPED_TRACE(std::string(c.condition) + " pre " + std::to_string(c.pre));
    const std::string file = folder_.File(std::string("events-") + std::to_string(c.pre) + ".raw");
    Session session;
    Triggered(session, c.condition, c.pre, c.post, c.repeat, 1);
    ASSERT_EQ(NKMC_SetOutput(session, file.c_str(), nullptr), NKMC_OK);
    ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
    const json summary = session.Json();
    EXPECT_EQ(summary["end"], "complete");
    EXPECT_FALSE(summary.contains("words_asked")) << "a triggered session without a length";
    ASSERT_EQ(summary["trigger"]["events"], c.triggers.size());
    EXPECT_EQ(session.Summary().Events, c.triggers.size());
    const std::vector<Word> words = RawWords(file);
    const auto index = CsvLines(ReadWholeFile(file + ".events"));
    ASSERT_EQ(index.size(), c.triggers.size() + 1);
    uint64_t file_word = 0;
    for (std::size_t i = 0; i < c.triggers.size(); ++i) {
      const uint64_t t = c.triggers[i];
      const uint64_t first = t < c.pre ? 0 : t - c.pre;
      const uint64_t count = t + c.post + 1 - first;
      const json& event = summary["trigger"]["event_list"][i];
      EXPECT_EQ(event["trigger_word"], t);
      EXPECT_EQ(event["first_word"], first);
      EXPECT_EQ(event["words"], count);
      EXPECT_EQ(event["file_word"], file_word);
      EXPECT_EQ(event["pre_short"], t < c.pre);
      EXPECT_EQ(index[i + 1], (std::vector<std::string>{
                                  std::to_string(i + 1), std::to_string(t), std::to_string(first),
                                  std::to_string(count), std::to_string(t - first),
                                  std::to_string(file_word), t < c.pre ? "1" : "0", "0"}));
      ASSERT_LE(file_word + count, words.size());
      for (uint64_t w = 0; w < count; ++w) {
        ASSERT_EQ(words[file_word + w], plain_[first + w]) << "event " << i + 1 << " word " << w;
      }
      file_word += count;
    }
    EXPECT_EQ(words.size(), file_word);
  }
}

TEST_F(TriggerTest, RepeatZeroCatchesEveryEventUntilTheStreamsEnd) {
  // in12 rises at 4096 + 8192 k: 12 times in 100000 words, the last at 94208,
  // whose 9000 words after pass the stream's end.
  Session session;
  Triggered(session, "in12=r", 1000, 9000, 0);
  ASSERT_EQ(NKMC_SetWords(session, 100000), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  const json summary = session.Json();
  EXPECT_EQ(summary["words"], 100000);
  ASSERT_EQ(summary["trigger"]["events"], 12);
  const json& events = summary["trigger"]["event_list"];
  for (int k = 0; k < 12; ++k) EXPECT_EQ(events[k]["trigger_word"], 4096 + 8192 * k);
  EXPECT_EQ(events[10]["post_short"], false);
  EXPECT_EQ(events[11]["post_short"], true);
  EXPECT_EQ(events[11]["words"], 100000 - 94208 + 1000);
}

TEST_F(TriggerTest, VcdAndCsvFilesSayWhichWordIsTheTriggerWord) {
  const std::string vcd = folder_.File("event.vcd");
  {
    Session session;
    Triggered(session, "in6=r", 10, 20, 2);
    ASSERT_EQ(NKMC_SetOutput(session, vcd.c_str(), nullptr), NKMC_OK);
    ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
    for (const auto& [number, word] : {std::pair{1, 64}, std::pair{2, 192}}) {
      const std::string name = folder_.File("event-000" + std::to_string(number) + ".vcd");
      const std::string text = ReadWholeFile(name);
      EXPECT_NE(
          text.find("$comment\n  trigger in6=r at word 10 of this file (word " +
                    std::to_string(word) + " of the stream), 10 words before it, 20 after\n$end\n"),
          std::string::npos)
          << name;
      EXPECT_EQ(session.Json()["trigger"]["event_list"][number - 1]["file"], name);
    }
  }
  const std::string csv = folder_.File("event.csv");
  Session session;
  Triggered(session, "in6=f", 1, 1, 1);
  ASSERT_EQ(NKMC_SetOutput(session, csv.c_str(), nullptr), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  ASSERT_EQ(CsvLines(ReadWholeFile(csv)).size(), 4u);  // a header, then words 127, 128, 129
  EXPECT_EQ(CsvLines(ReadWholeFile(csv + ".events"))[1],
            (std::vector<std::string>{"1", "128", "127", "3", "1", "0", "0", "0"}));
}

TEST_F(TriggerTest, NoTriggerWordInTimeEndsTheSessionWithTheEventsBefore) {
  // in14 rises at 16384, then not again for 32768 words: 0.1 s is 20000 words.
  const std::string file = folder_.File("timeout.raw");
  Session session;
  Triggered(session, "in14=r", 0, 0, 3, 0.1);
  ASSERT_EQ(NKMC_SetOutput(session, file.c_str(), nullptr), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << "a time-out is an end, not an error";
  EXPECT_EQ(session.Summary().End, NKMC_END_TRIGGER_TIMEOUT);
  EXPECT_EQ(session.Json()["trigger"]["events"], 1) << "the event before the time-out is kept";
  EXPECT_EQ(RawWords(file), (std::vector<Word>{plain_[16384]}));
}

TEST_F(TriggerTest, ALostWordFailsTheCheckAndMakesNoTrigger) {
  // Without word 12288 the words 12287 and 12289 would make a rise of in12
  // that the counter never had; the next rises come one place early.
  Control(R"({"command":"drop_word","after":12288})");
  Session session;
  Triggered(session, "in12=r", 2, 2, 3);
  ASSERT_EQ(NKMC_SetOnError(session, NKMC_ON_ERROR_CONTINUE), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  const json summary = session.Json();
  EXPECT_EQ(summary["check_failure_positions"], json::array({12288}));
  EXPECT_EQ(summary["check_failure_lost"], json::array({1}));
  EXPECT_EQ(TriggerWords(summary), (std::vector<uint64_t>{4096, 20479, 28671}));
}

TEST_F(TriggerTest, TheWordsAfterALostOneInItsPacketAreScanned) {
  // The drop falls at the first word of a packet: every rise of in10 after it
  // in that packet is an event, one place early.
  Control(R"({"command":"drop_word","after":50000})");
  Session session;
  Triggered(session, "in10=r", 0, 0, 0);
  ASSERT_EQ(NKMC_SetOnError(session, NKMC_ON_ERROR_CONTINUE), NKMC_OK);
  ASSERT_EQ(NKMC_SetWords(session, 60000), NKMC_OK);
  ASSERT_EQ(NKMC_Run(session), NKMC_OK) << session.Error();
  const json summary = session.Json();
  EXPECT_EQ(summary["check_failure_positions"], json::array({50000}));
  std::vector<uint64_t> expected;
  for (uint64_t counter = 1024; counter <= 60000; counter += 2048) {
    if (counter != 50000) expected.push_back(counter < 50000 ? counter : counter - 1);
  }
  EXPECT_EQ(TriggerWords(summary), expected);
}

}  // namespace
}  // namespace nkm::capture_test
