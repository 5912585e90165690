// Sessions fed the words a caller received, without a server: every format
// written, the trigger scanned, faults told, the length kept, the usage
// rules refused with their text, and the summary's keys.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "session_fixture.h"
#include "zip_entries.h"

namespace nkm::capture_test {
namespace {

using capture::test::ZipEntries;
using nlohmann::json;

// Feeds the counter's words `first` on in pieces of `piece`; the last result.
int32_t FeedCounter(NKMC_Session* session, uint64_t first, std::size_t count,
                    std::size_t piece = 1000) {
  // Any result but NKMC_OK ends the loop, so the words left are not fed and the NKMC_DONE of a
  // session that ended itself reaches the caller. A count of 2500 goes in pieces of 1000, 1000 and
  // 500.
  int32_t result = NKMC_OK;
  for (std::size_t at = 0; at < count && result == NKMC_OK; at += piece) {
    const FedWords words = CounterWords(first + at, std::min(piece, count - at));
    result = NKMC_Feed(session, words.data.data(), words.marks.data(), words.data.size());
  }
  return result;
}

// Feeds the same 5000 counter words to one session per format and looks in each file for something
// only that format has. As word n holds the value n, a word lost, repeated or moved shows in the
// contents.
TEST(Feed, EveryFormatIsWrittenFromWordsFed) {
  ScratchFolder folder;
  for (const char* format : {"raw", "csv", "vcd", "sr"}) {
    SCOPED_TRACE(format);
    const std::string path = folder.File(std::string("fed.") + format);
    Session session;
    ASSERT_EQ(NKMC_SetRate(session, 1e6), NKMC_OK);
    // The format is null, so it is taken from the file name's ending.
    ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
    ASSERT_EQ(NKMC_Begin(session), NKMC_OK) << session.Error();
    // No length is set, so the feeds stay NKMC_OK and NKMC_End is what completes the recording.
    EXPECT_EQ(FeedCounter(session, 0, 5000), NKMC_OK);
    ASSERT_EQ(NKMC_End(session), NKMC_OK) << session.Error();
    const NKMC_Summary summary = session.Summary();
    EXPECT_EQ(summary.End, NKMC_END_COMPLETE) << "the caller's end is the end";
    EXPECT_EQ(summary.Words, 5000u);
    // 5000 words in pieces of 1000 make five feeds.
    EXPECT_EQ(summary.Packets, 5u) << "a feed a packet";
    const std::string bytes = ReadWholeFile(path);
    if (std::string(format) == "raw") {
      ExpectCounterWords(RawWords(path), 0, path);
      // A word takes 8 bytes in a raw file: 4 of data, then 4 of marks.
      EXPECT_EQ(bytes.size(), 5000u * 8);
    } else if (std::string(format) == "sr") {
      const auto entries = ZipEntries(bytes);
      ASSERT_EQ(entries.count("metadata"), 1u);
      EXPECT_NE(entries.at("metadata").find("samplerate=1000000\n"), std::string::npos)
          << entries.at("metadata");
    } else if (std::string(format) == "csv") {
      // The last line has the word's number, then its data in hex: 4999 is 0x1387. The leading
      // newline ties the match to the start of a line.
      EXPECT_NE(bytes.find("\n4999,0x00001387,"), std::string::npos);
    } else {
      EXPECT_NE(bytes.find("$timescale"), std::string::npos);
    }
    // Tests the start of the text only; more lines may follow the first.
    EXPECT_EQ(session.Text().rfind("stream of the words fed: complete\n", 0), 0u) << session.Text();
  }
}

TEST(Feed, TheLengthEndsTheFeedWithTheWordsPastItLeftOut) {
  ScratchFolder folder;
  const std::string path = folder.File("ten.raw");
  Session session;
  ASSERT_EQ(NKMC_SetRate(session, 1000), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
  ASSERT_EQ(NKMC_SetWords(session, 2500), NKMC_OK);
  ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
  // The third piece, words 2000 to 2999, crosses the length of 2500: its first 500 words are kept,
  // the rest dropped, and NKMC_DONE stops the feeding there.
  EXPECT_EQ(FeedCounter(session, 0, 10000), NKMC_DONE);
  const FedWords more = CounterWords(0, 10);
  // Until NKMC_End, a feed past the length is answered with NKMC_DONE again and not with a state
  // error, so a caller may be late to notice. Its ten words must not be counted or written.
  EXPECT_EQ(NKMC_Feed(session, more.data.data(), more.marks.data(), 10), NKMC_DONE);
  ASSERT_EQ(NKMC_End(session), NKMC_OK);
  EXPECT_EQ(session.Summary().Words, 2500u);
  EXPECT_EQ(RawWords(path).size(), 2500u);
  EXPECT_EQ(session.Json()["words_asked"], 2500);
}

// A fault told before a word: a check failure there, with the words lost,
// and no trigger edge from the word before it to it.
TEST(Feed, AFaultIsACheckFailureAndNoEdgeAcrossIt) {
  Session session;
  ASSERT_EQ(NKMC_SetRate(session, 1000), NKMC_OK);
  // By default a fault stops the session, and the words after it could not be looked at.
  ASSERT_EQ(NKMC_SetOnError(session, NKMC_ON_ERROR_CONTINUE), NKMC_OK);
  // No words before or after the trigger word, so a window is one word; the count of 0 sets no
  // limit on events.
  ASSERT_EQ(NKMC_SetTrigger(session, "in0=r", 0, 0, 0, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
  // 0, 2 would be a rise of in0 from word 0 to word 1 of the feed (2 is even:
  // no; 1 is the rise): words 0 and 1 with a loss between them make none.
  const uint32_t before[] = {0};
  // Bit 0 of these is 1, 0, 1. Together with the 0 fed before, it rises at word 1, across the
  // loss, and at word 3.
  const uint32_t after[] = {1, 2, 3};
  const uint32_t marks[] = {0, 0, 0};
  ASSERT_EQ(NKMC_Feed(session, before, marks, 1), NKMC_OK);
  // Told between two feeds, the fault belongs to the next word fed, word 1 of the stream, with 7
  // words lost before it.
  ASSERT_EQ(NKMC_FeedFault(session, 7, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Feed(session, after, marks, 3), NKMC_OK);
  ASSERT_EQ(NKMC_End(session), NKMC_OK);
  const NKMC_Summary summary = session.Summary();
  EXPECT_EQ(summary.CheckFailures, 1u);
  EXPECT_EQ(summary.WordsLost, 7u);
  EXPECT_EQ(summary.Events, 1u) << "the rise from 2 to 3 only";
  uint64_t words[4] = {};
  uint64_t lost[4] = {};
  // The return is the number of places found, here one, and not the 4 the arrays can hold.
  ASSERT_EQ(NKMC_GetPlaces(session, NKMC_PLACES_CHECK_FAILURES, words, lost, 4), 1);
  // Places count the words recorded, not those lost: the word after the gap is word 1, not word 8.
  // The trigger word 3 below is counted the same way.
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(lost[0], 7u);
  const json fed = session.Json();
  EXPECT_EQ(fed["trigger"]["event_list"][0]["trigger_word"], 3);
  EXPECT_EQ(fed["check_failure_positions"], json::array({1}));
}

// A bad word itself makes no edge either side, and by default the session
// stops at the fault, with the words of that feed recorded.
TEST(Feed, ABadWordStopsTheSessionAtItsFeed) {
  Session session;
  ASSERT_EQ(NKMC_SetRate(session, 1000), NKMC_OK);
  ASSERT_EQ(NKMC_SetTrigger(session, "in0=r", 0, 0, 0, 0), NKMC_OK);
  ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
  const uint32_t first[] = {0};
  // Without the fault, word 1 would be a rise from the 0 fed before it.
  const uint32_t next[] = {1, 0};
  const uint32_t marks[] = {0, 0};
  ASSERT_EQ(NKMC_Feed(session, first, marks, 1), NKMC_OK);
  // No words are lost; the 1 says that the next word itself is bad.
  ASSERT_EQ(NKMC_FeedFault(session, 0, 1), NKMC_OK);
  // The session stops at the fault, yet takes this feed whole: the good word behind the bad one is
  // recorded too, which makes the 3 words of the summary.
  EXPECT_EQ(NKMC_Feed(session, next, marks, 2), NKMC_DONE);
  ASSERT_EQ(NKMC_End(session), NKMC_OK);
  const NKMC_Summary summary = session.Summary();
  EXPECT_EQ(summary.End, NKMC_END_STOPPED_AT_FAULT);
  EXPECT_EQ(summary.Words, 3u);
  EXPECT_EQ(summary.Events, 0u) << "the bad word 1 is no rise";
  // A bad word is still a word received, so it does not add to those lost.
  EXPECT_EQ(summary.WordsLost, 0u);
}

// What KeepEvent gathers, handed to it through the sink's user pointer. A `stop_after` of 0 lets
// the session go on.
struct EventsSeen {
  std::vector<uint64_t> triggers;
  int32_t stop_after = 0;
};

// The event sink of the test below. It keeps the trigger word's number alone and reads the event's
// data within the call, so nothing of the event is held after it returns. A return other than 0
// asks the session to end.
int32_t KeepEvent(void* user, const NKMC_Event* event) {
  auto* seen = static_cast<EventsSeen*>(user);
  seen->triggers.push_back(event->TriggerWord);
  // Word n of the counter holds n, so the data at the trigger's index must equal the trigger
  // word's number; a window shifted by one word fails here.
  EXPECT_EQ(event->Data[event->TriggerIndex], event->TriggerWord) << "counter words";
  return seen->stop_after > 0 && seen->triggers.size() >= static_cast<std::size_t>(seen->stop_after)
             ? 1
             : 0;
}

// The windows of fed words go to the sink and to the files: raw with its
// index beside it, sr a file an event; a sink that says so ends the session.
TEST(Feed, TriggeredWindowsGoToTheSinkAndTheFiles) {
  ScratchFolder folder;
  const std::string raw = folder.File("events.raw");
  {
    // Declared before the session that holds a pointer to it, so it is destroyed later.
    EventsSeen seen;
    Session session;
    ASSERT_EQ(NKMC_SetRate(session, 1e6), NKMC_OK);
    ASSERT_EQ(NKMC_SetOutput(session, raw.c_str(), nullptr), NKMC_OK);
    // 5 words before, 10 after and 3 events: a window is 5 + 1 + 10 = 16 words. Bit 10 of a
    // counter first rises at 1024 and then every 2048 words, giving 1024, 3072 and 5120.
    ASSERT_EQ(NKMC_SetTrigger(session, "in10=r", 5, 10, 3, 0), NKMC_OK);
    ASSERT_EQ(NKMC_SetEventSink(session, KeepEvent, &seen), NKMC_OK);
    ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
    // The third window is whole at word 5130, inside the sixth piece, so the session ends long
    // before the 100000 words.
    EXPECT_EQ(FeedCounter(session, 0, 100000), NKMC_DONE);
    ASSERT_EQ(NKMC_End(session), NKMC_OK);
    EXPECT_EQ(seen.triggers, (std::vector<uint64_t>{1024, 3072, 5120}));
    // Reaching the number of events asked for counts as complete; the sink's own stop further down
    // is NKMC_END_STOPPED.
    EXPECT_EQ(session.Summary().End, NKMC_END_COMPLETE);
    const auto words = RawWords(raw);
    // The raw file holds the three windows back to back, so the trigger words lie at 5, 21 and 37.
    ASSERT_EQ(words.size(), 3u * 16);
    EXPECT_EQ(words[5].data, 1024u);
    EXPECT_EQ(words[16 + 5].data, 3072u);
    // The index is what finds a window in the joined file: the first begins at stream word 1024 -
    // 5 = 1019, and file_word moves on by 16 words a window. The last two columns are 0 as no
    // window was cut short.
    EXPECT_EQ(ReadWholeFile(raw + ".events"),
              "event,trigger_word,first_word,words,trigger_index,file_word,pre_short,post_short\n"
              "1,1024,1019,16,5,0,0,0\n2,3072,3067,16,5,16,0,0\n3,5120,5115,16,5,32,0,0\n");
  }
  {
    // Asks for the end at the second event.
    EventsSeen seen{{}, 2};
    const std::string sr = folder.File("ev.sr");
    Session session;
    ASSERT_EQ(NKMC_SetRate(session, 1e6), NKMC_OK);
    ASSERT_EQ(NKMC_SetOutput(session, sr.c_str(), nullptr), NKMC_OK);
    // An event count of 0 sets no limit, so the sink alone can end this session before the words
    // run out.
    ASSERT_EQ(NKMC_SetTrigger(session, "in10=r", 5, 10, 0, 0), NKMC_OK);
    ASSERT_EQ(NKMC_SetEventSink(session, KeepEvent, &seen), NKMC_OK);
    ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
    EXPECT_EQ(FeedCounter(session, 0, 100000), NKMC_DONE) << "the sink ended it";
    ASSERT_EQ(NKMC_End(session), NKMC_OK);
    EXPECT_EQ(seen.triggers.size(), 2u);
    EXPECT_EQ(session.Summary().End, NKMC_END_STOPPED);
    // Each event's file has its number, from 0001 on, between the name and its ending. The third
    // must not exist: the sink's answer takes effect before another window is written.
    EXPECT_EQ(ZipEntries(ReadWholeFile(folder.File("ev-0001.sr"))).count("metadata"), 1u);
    EXPECT_EQ(ZipEntries(ReadWholeFile(folder.File("ev-0002.sr"))).count("metadata"), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder.File("ev-0003.sr")));
    EXPECT_TRUE(session.Json()["signal"].is_null()) << "no signal asked";
  }
}

// The time-out is counted in words of the stream, not by a clock: at 10000 words a second, 1 s is
// over after 10000 words, however fast they are fed.
TEST(Feed, NoTriggerWordWithinTheTimeOutEndsTheSession) {
  Session session;
  ASSERT_EQ(NKMC_SetRate(session, 10000), NKMC_OK);
  // in14 rises at word 16384 only, past 1 s of words.
  ASSERT_EQ(NKMC_SetTrigger(session, "in14=r", 0, 0, 1, 1.0), NKMC_OK);
  ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
  // The 20000 words include the rise at 16384. If the time-out failed, that one event would end
  // the feed with NKMC_DONE as well, so the end reason below is what tells the two apart.
  EXPECT_EQ(FeedCounter(session, 0, 20000), NKMC_DONE);
  ASSERT_EQ(NKMC_End(session), NKMC_OK);
  EXPECT_EQ(session.Summary().End, NKMC_END_TRIGGER_TIMEOUT);
  EXPECT_EQ(session.Json()["end"], "trigger timeout");
  EXPECT_NE(session.Text().find("no trigger word within 1 s"), std::string::npos);
}

// Settings that cannot work together, each refused at the start with the
// code and a line that says what to change; nothing is made.
TEST(Feed, SettingsThatCannotWorkAreRefusedWithTheirReason) {
  ScratchFolder folder;
  const std::string file = folder.File("x.raw");
  const std::string vcd = folder.File("x.vcd");
  const std::string sr = folder.File("x.sr");
  // `error` is the start of the text expected, and also names the case when a check fails.
  struct Case {
    std::function<void(NKMC_Session*)> set;
    int32_t result;
    std::string error;
  };
  // The first case must stay first: the loop below sets a rate for all the others, and this one is
  // about having none.
  const std::vector<Case> cases = {
      {[](NKMC_Session*) {}, NKMC_ERR_USAGE, "words fed need their rate, which the files record"},
      {[&](NKMC_Session* s) { NKMC_SetSplit(s, 10, 0, 0); }, NKMC_ERR_USAGE,
       "numbered files need a file name, not - or a device"},
      {[&](NKMC_Session* s) {
         NKMC_SetOutput(s, "-", nullptr);
         NKMC_SetSplit(s, 10, 0, 0);
       },
       NKMC_ERR_USAGE, "numbered files need a file name, not - or a device"},
      {[&](NKMC_Session* s) {
         NKMC_SetOutput(s, "/dev/null", nullptr);
         NKMC_SetSplit(s, 0, 1, 0);
       },
       NKMC_ERR_USAGE, "numbered files need a file name, not - or a device"},
      {[&](NKMC_Session* s) {
         NKMC_SetOutput(s, file.c_str(), nullptr);
         NKMC_SetSplit(s, 10, 1, 0);
       },
       NKMC_ERR_USAGE, "numbered files of a number of words or of seconds, not both"},
      {[&](NKMC_Session* s) {
         NKMC_SetOutput(s, file.c_str(), nullptr);
         NKMC_SetSplit(s, 10, 0, 0);
         NKMC_SetTrigger(s, "in3=r", 0, 0, 1, 0);
       },
       NKMC_ERR_USAGE, "numbered files do not go with a trigger: each event is a file of its own"},
      {[&](NKMC_Session* s) {
         NKMC_SetOutput(s, file.c_str(), nullptr);
         NKMC_SetSplit(s, 0, 0, 3);
       },
       NKMC_ERR_USAGE, "keeping the newest files needs numbered files"},
      {[&](NKMC_Session* s) {
         NKMC_SetOutput(s, file.c_str(), nullptr);
         // At the loop's 1000 words a second, 0.0001 s is a tenth of a word, so a file would hold
         // none.
         NKMC_SetSplit(s, 0, 0.0001, 0);
       },
       NKMC_ERR_USAGE, "numbered files of that many seconds hold no word at this rate"},
      {[&](NKMC_Session* s) {
         NKMC_SetOutput(s, file.c_str(), nullptr);
         NKMC_SetGtkw(s, 1);
       },
       NKMC_ERR_USAGE, "a GTKWave save file needs a vcd file with a name, not - or a device"},
      {[&](NKMC_Session* s) {
         NKMC_SetOutput(s, file.c_str(), nullptr);
         NKMC_SetCompression(s, "lzf");
       },
       NKMC_ERR_USAGE, "a compression is for h5 capture files only"},
      {[&](NKMC_Session* s) {
         NKMC_SetOutput(s, "-", "vcd");
         NKMC_SetGtkw(s, 1);
       },
       NKMC_ERR_USAGE, "a GTKWave save file needs a vcd file with a name, not - or a device"},
      {[&](NKMC_Session* s) {
         // Two events would need two files, which an output without a name cannot give.
         NKMC_SetOutput(s, "-", "sr");
         NKMC_SetTrigger(s, "in3=r", 0, 0, 2, 0);
       },
       NKMC_ERR_USAGE,
       "a triggered vcd, sr or h5 capture of other than one event writes a file an event: it needs "
       "a file name, not - or a device"},
      {[&](NKMC_Session* s) {
         NKMC_SetWords(s, 10);
         NKMC_SetSeconds(s, 1);
       },
       NKMC_ERR_USAGE, "one length only: a number of words, of seconds, or until stopped"},
      {[&](NKMC_Session* s) {
         NKMC_SetSeconds(s, 1);
         NKMC_SetContinuous(s, 1);
       },
       NKMC_ERR_USAGE, "one length only: a number of words, of seconds, or until stopped"},
      {[&](NKMC_Session* s) { NKMC_SetOutput(s, folder.File("none/x.raw").c_str(), nullptr); },
       NKMC_ERR_OPEN, "cannot create capture file '" + folder.File("none/x.raw") + "'"},
      {[&](NKMC_Session* s) {
         // The folder `none` does not exist. With two events asked for, the file tried at the
         // start is the first numbered one, so the error names x-0001.sr and not the name given.
         NKMC_SetOutput(s, folder.File("none/x.sr").c_str(), nullptr);
         NKMC_SetTrigger(s, "in3=r", 0, 0, 2, 0);
       },
       NKMC_ERR_OPEN, "cannot create capture file '" + folder.File("none/x-0001.sr") + "'"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].error);
    Session session;
    // Index 0 is the case without a rate.
    if (i > 0) {
      ASSERT_EQ(NKMC_SetRate(session, 1000), NKMC_OK);
    }
    cases[i].set(session);
    EXPECT_EQ(NKMC_Begin(session), cases[i].result);
    // Compares the start only, so that more text may follow the part expected.
    EXPECT_EQ(session.Error().rfind(cases[i].error, 0), 0u) << session.Error();
    uint32_t word = 0;
    // A refused start cannot be fed: the session is not running.
    EXPECT_EQ(NKMC_Feed(session, &word, &word, 1), NKMC_ERR_STATE) << "a refused start ended it";
  }
  // A refusal must come before a file is created, or an empty one would be left behind.
  for (const std::string& name : {file, vcd, sr}) EXPECT_FALSE(std::filesystem::exists(name));
}

// The summary's JSON has the keys the tool documents, each of its kind.
TEST(Feed, TheSummaryJsonHasEveryDocumentedKey) {
  ScratchFolder folder;
  const std::string path = folder.File("keys.raw");
  Session session;
  ASSERT_EQ(NKMC_SetRate(session, 1000), NKMC_OK);
  ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
  // Files of 400 words, of which the newest two are kept.
  ASSERT_EQ(NKMC_SetSplit(session, 400, 0, 2), NKMC_OK);
  ASSERT_EQ(NKMC_SetOnError(session, NKMC_ON_ERROR_CONTINUE), NKMC_OK);
  ASSERT_EQ(NKMC_SetWords(session, 1000), NKMC_OK);
  ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
  // 500 of the 1000 words asked for, so the session is still open for the fault.
  EXPECT_EQ(FeedCounter(session, 0, 500, 250), NKMC_OK);
  // The fault falls before word 500 of the recording. The counter then goes on at 503, as it would
  // with three words really lost.
  ASSERT_EQ(NKMC_FeedFault(session, 3, 0), NKMC_OK);
  // The lost words do not count towards the length: 500 and 500 recorded words make the 1000, and
  // the last feed gives NKMC_DONE.
  EXPECT_EQ(FeedCounter(session, 503, 500, 250), NKMC_DONE);
  ASSERT_EQ(NKMC_End(session), NKMC_OK);
  const json summary = session.Json();
  // The kinds are exact: a rate of 1000 must still be written as a floating number, while counts
  // must be whole and unsigned.
  const std::map<std::string, json::value_t> kinds = {
      {"module", json::value_t::string},
      {"end", json::value_t::string},
      {"rate", json::value_t::number_float},
      {"words_asked", json::value_t::number_unsigned},
      {"words", json::value_t::number_unsigned},
      {"packets", json::value_t::number_unsigned},
      {"seconds", json::value_t::number_float},
      {"rate_held", json::value_t::number_float},
      {"short_packets", json::value_t::number_unsigned},
      {"short_packet_positions", json::value_t::array},
      {"check_failures", json::value_t::number_unsigned},
      {"check_failure_positions", json::value_t::array},
      {"check_failure_lost", json::value_t::array},
      {"words_lost", json::value_t::number_unsigned},
      {"client_behind", json::value_t::array},
      {"file_complete_seconds", json::value_t::number_float},
      {"files", json::value_t::object},
  };
  for (const auto& [key, kind] : kinds) {
    ASSERT_TRUE(summary.contains(key)) << key << " in " << summary.dump();
    EXPECT_EQ(summary[key].type(), kind) << key;
  }
  // With the keys above all present, an equal size means there are no others, so a key added to
  // the summary has to be listed here too.
  EXPECT_EQ(summary.size(), kinds.size()) << summary.dump();
  EXPECT_EQ(summary["end"], "complete");
  EXPECT_EQ(summary["check_failure_positions"], json::array({500}));
  EXPECT_EQ(summary["check_failure_lost"], json::array({3}));
  EXPECT_EQ(summary["words_lost"], 3);
  // 1000 words in files of 400 make 400, 400 and 200. Three are written and the oldest is removed,
  // which leaves numbers 2 and 3.
  EXPECT_EQ(summary["files"]["written"], 3);
  EXPECT_EQ(summary["files"]["first_kept"], folder.File("keys-0002.raw"));
  EXPECT_EQ(summary["files"]["last_kept"], folder.File("keys-0003.raw"));
}

// An sr written through a pipe whose end is cut off gets its directory back.
TEST(Feed, RepairGivesAnSrCutShortOfItsDirectoryItsWholeEntries) {
  ScratchFolder folder;
  const std::string path = folder.File("whole.sr");
  {
    Session session;
    ASSERT_EQ(NKMC_SetRate(session, 1e6), NKMC_OK);
    ASSERT_EQ(NKMC_SetOutput(session, path.c_str(), nullptr), NKMC_OK);
    ASSERT_EQ(NKMC_Begin(session), NKMC_OK);
    // 3145728 words in 48 feeds, enough for the cut file to keep a whole logic-1-1 entry, which
    // the repair is expected to bring back.
    EXPECT_EQ(FeedCounter(session, 0, 3u << 20, 1u << 16), NKMC_OK);
    ASSERT_EQ(NKMC_End(session), NKMC_OK);
  }
  const std::string whole = ReadWholeFile(path);
  const std::string cut_path = folder.File("cut.sr");
  // A zip's directory is at its end, so losing the last 200 bytes hides entries whose data is
  // still there. The unnamed stream is closed at the end of this statement, so the file is
  // complete when it is read next.
  std::ofstream(cut_path, std::ios::binary) << whole.substr(0, whole.size() - 200);
  ASSERT_TRUE(ZipEntries(ReadWholeFile(cut_path)).empty()) << "no directory: no zip";
  char message[512];
  const std::string fixed = folder.File("fixed.sr");
  ASSERT_EQ(NKMC_RepairSr(cut_path.c_str(), fixed.c_str(), message, sizeof message), NKMC_OK)
      << message;
  const auto entries = ZipEntries(ReadWholeFile(fixed));
  EXPECT_GE(entries.count("logic-1-1"), 1u) << message;
  // A whole file is a success with a message and not an error. The destination may be null here,
  // as nothing has to be written.
  EXPECT_EQ(NKMC_RepairSr(path.c_str(), nullptr, message, sizeof message), NKMC_OK);
  EXPECT_NE(std::string(message).find("opens as it is"), std::string::npos) << message;
  // A file that can be read but holds no entries is not repairable, while one that is missing is
  // an error of opening; a caller can tell them apart by the code.
  std::ofstream(folder.File("junk.sr")) << "no zip at all";
  EXPECT_EQ(NKMC_RepairSr(folder.File("junk.sr").c_str(), nullptr, message, sizeof message),
            NKMC_ERR_NOT_REPAIRABLE);
  EXPECT_EQ(NKMC_RepairSr(folder.File("absent.sr").c_str(), nullptr, message, sizeof message),
            NKMC_ERR_OPEN);
}

}  // namespace
}  // namespace nkm::capture_test
