// Marks and streams as a module client sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nkm/wire/crate_facts.h"
#include "nkm/wire/stream_word.h"
#include "protocol_helpers.h"

namespace nkm::test {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the next Marks push, from what Request set aside or from the wire.
bool NextMarks(WireClient& client, uint32_t& time_marks, int timeout_ms) {
  // Frames set aside while a reply was awaited came before whatever is still on the wire, so they
  // are taken first to keep the marks in order. Frames of other types met on the way are thrown
  // away, here and in the loop below, and a later call can't find them.
  auto& pushes = client.pushes();
  while (!pushes.empty()) {
    ReceivedFrame frame = std::move(pushes.front());
    pushes.pop_front();
    wire::MarksPush push;
    if (frame.header.type == MessageType::kMarks && wire::DecodeWholePayload(frame.payload, push)) {
      time_marks = push.time_marks;
      return true;
    }
  }
  ReceivedFrame frame;
  // The time-out applies to each read, not to the whole wait: a frame of another type starts it
  // afresh, so on a client with a running stream this can last longer than timeout_ms.
  while (client.ReadFrame(frame, timeout_ms) == WireClient::ReadStatus::kOk) {
    wire::MarksPush push;
    if (frame.header.type == MessageType::kMarks && wire::DecodeWholePayload(frame.payload, push)) {
      time_marks = push.time_marks;
      return true;
    }
  }
  return false;
}

TEST(ServerMarks, StartMarksArePushedToEveryHolderBeforeTheReply) {
  CheckedServer server;
  WireClient first;
  WireClient second;
  server.Connect(first, ClientRole::kModuleClient);
  server.Connect(second, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(first, "NKM-0001", 3), 0);
  // Starts at a value the push must overwrite, so that the 0 expected below can only have come
  // from the wire.
  uint32_t marks = 1;
  ASSERT_TRUE(NextMarks(first, marks, 1000));
  EXPECT_EQ(marks, 0u) << "a push of the counters follows the open";
  ASSERT_EQ(OpenModule(second, "NKM-0001", 3), -10);
  // The open answers -10, yet this client holds the module and gets its counters. That push is
  // taken here so that the next one read is the start mark's.
  ASSERT_TRUE(NextMarks(second, marks, 1000));

  ASSERT_EQ(Call(first, MessageType::kMakeStartMark), 0);
  // A push that came after the reply would still be unread on the wire and the queue would be
  // empty; one entry proves the order.
  ASSERT_EQ(first.pushes().size(), 1u) << "the push came before the reply";
  ASSERT_TRUE(NextMarks(first, marks, 1000));
  // Start marks count in the upper 16 bits and second marks in the lower: one start mark is
  // 0x00010000, two are 0x00020000, while the second marks of the next test read 1, 2, 3.
  EXPECT_EQ(marks, 0x00010000u);
  ASSERT_TRUE(NextMarks(second, marks, 1000));
  EXPECT_EQ(marks, 0x00010000u) << "a mark of the module counts on every holder";

  // With the start-mark source external, only an external mark counts.
  ASSERT_EQ(Configure(first, 1000, 0, wire::kMarkExternal), 0);
  ASSERT_EQ(Call(first, MessageType::kMakeStartMark), 0);
  // No wait is needed: a counted mark's push comes before the reply, so it would be here already.
  EXPECT_TRUE(first.pushes().empty());
  nlohmann::json answer;
  ASSERT_EQ(
      Control(server,
              {{"command", "external_mark"}, {"mark", "start"}, {"crate", "NKM-0001"}, {"slot", 3}},
              &answer),
      0);
  EXPECT_EQ(answer["counted"], 1);
  ASSERT_TRUE(NextMarks(first, marks, 1000));
  EXPECT_EQ(marks, 0x00020000u);
  EXPECT_TRUE(server.WaitForLog("fault fired: external start mark at NKM-0001 slot 3"));
}

TEST(ServerMarks, SecondMarksComeOnceASecondWhileOn) {
  CheckedServer server;
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(client, "NKM-0001", 4), 0);
  uint32_t marks = 1;
  ASSERT_TRUE(NextMarks(client, marks, 1000));

  const auto started = Clock::now();
  ASSERT_EQ(Call(client, MessageType::kStartSecondMark), 0);
  ASSERT_TRUE(NextMarks(client, marks, 1200));
  EXPECT_EQ(marks, 1u);
  // The first mark falls a full period after the start, not at once; 900 ms leaves a tenth of a
  // second for timing.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(900));
  ASSERT_TRUE(NextMarks(client, marks, 1200));
  EXPECT_EQ(marks, 2u);
  ASSERT_EQ(Call(client, MessageType::kStopSecondMark), 0);
  // A beat that fell just before the stop may have been set aside during the call. It is dropped
  // so that the wait below, longer than one period, sees only marks made after the reply.
  client.pushes().clear();
  EXPECT_FALSE(NextMarks(client, marks, 1300)) << "no marks once off";

  // External second marks: the internal beat stops, an injected mark counts
  // while second marks are on.
  ASSERT_EQ(Configure(client, 1000, wire::kMarkExternal, 0), 0);
  const nlohmann::json mark = {{"command", "external_mark"}, {"mark", "second"}};
  nlohmann::json answer;
  ASSERT_EQ(Control(server, mark, &answer), 0);
  EXPECT_EQ(answer["counted"], 0) << "second marks are off";
  ASSERT_EQ(Call(client, MessageType::kStartSecondMark), 0);
  EXPECT_FALSE(NextMarks(client, marks, 1300));
  ASSERT_EQ(Control(server, mark, &answer), 0);
  EXPECT_EQ(answer["counted"], 1);
  ASSERT_TRUE(NextMarks(client, marks, 1000));
  // The count goes on from 2 through the stop and the new Config, and the mark injected while
  // second marks were off left no trace: 2 + 1 = 3.
  EXPECT_EQ(marks, 3u);
}

// Stops the stream: no block may follow the reply.
void StopStream(WireClient& client) {
  ReceivedFrame reply;
  ASSERT_TRUE(client.Request(MessageType::kStreamStop, wire::EmptyRequest{}, reply, 3000));
  EXPECT_EQ(ReplyStatus(reply), 0);
  ReceivedFrame late;
  // One frame is looked at, for 100 ms. A frame of another type, such as a Marks push, is allowed.
  const auto status = client.ReadFrame(late, 100);
  EXPECT_TRUE(status == WireClient::ReadStatus::kTimeout ||
              late.header.type != MessageType::kStreamBlock)
      << "a stream block after the stop reply";
}

TEST(ServerStream, LowRateDeliversPromptlyAndInOrder) {
  CheckedServer server;
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  StartStream(client, 1);
  StreamCapture capture;
  const auto started = Clock::now();
  // Word 0 waits for the crate clock's next tick of 1 word/s: up to a second.
  ReadStream(client, 2, 3600, capture);
  ASSERT_EQ(capture.data.size(), 2u) << "1 word/s: a word each second";
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1800));
  // At a low rate a word goes out in a block of its own instead of waiting for others to fill it.
  EXPECT_EQ(capture.block_sizes, (std::vector<std::size_t>{1, 1}));
  // With no broken word the result is the number of words captured, here 2; the checks against
  // data.size() below rest on the same rule.
  EXPECT_EQ(FirstBrokenWord(capture), 2u);
  StopStream(client);

  // 200 words/s: about 200 words in a second, every counter in order, and the
  // data words are the module's counter pattern from 0.
  ASSERT_EQ(Configure(client, 200), 0);
  ASSERT_EQ(Call(client, MessageType::kStreamStart), 0);
  StreamCapture second;
  const auto second_start = Clock::now();
  ReadStream(client, 200, 3000, second);
  // 200 words at 200 words/s take one second, which leaves 300 ms for start and delivery.
  EXPECT_LT(Clock::now() - second_start, std::chrono::milliseconds(1300));
  ASSERT_GE(second.data.size(), 200u);
  EXPECT_EQ(FirstBrokenWord(second), second.data.size()) << "counter restarts at 0";
  for (std::size_t i = 0; i < second.data.size(); ++i) ASSERT_EQ(second.data[i], i);
  StopStream(client);
}

TEST(ServerStream, HighRateKeepsTheRateAndTheCounter) {
  CheckedServer server;
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  // Taken before the stream starts, so the time can't come out shorter than the stream ran:
  // 2,000,000 words at 2,000,000 words/s need about a second, and 0.9 is the floor.
  const auto started = Clock::now();
  // A rate the test client keeps up with in sanitizer builds too; 20 M words/s
  // is the benchmarks' business.
  StartStream(client, 2000000);
  StreamCapture capture;
  ReadStream(client, 2000000, 5000, capture);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_GE(capture.data.size(), 2000000u);
  EXPECT_EQ(FirstBrokenWord(capture), capture.data.size());
  EXPECT_GT(seconds, 0.9) << "not faster than the rate";
  for (std::size_t size : capture.block_sizes) EXPECT_LE(size, wire::kMaxStreamBlockWords);
  EXPECT_GT(*std::max_element(capture.block_sizes.begin(), capture.block_sizes.end()), 1000u)
      << "high rates go in large blocks";
  StopStream(client);
}

TEST(ServerStream, MarksFlagTheWordTheyFallOn) {
  CheckedServer server;
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  StartStream(client, 1000);
  StreamCapture before;
  // Reading 100 words first makes sure the stream is running when the mark is made.
  ReadStream(client, 100, 2000, before);
  ASSERT_EQ(Call(client, MessageType::kMakeStartMark), 0);
  StreamCapture capture;
  ReadStream(client, 200, 2000, capture);
  std::size_t flagged = 0;
  for (uint32_t mark : capture.marks) flagged += (mark & wire::kMarkStartFlag) != 0;
  // None would mean a lost mark, more than one a flag repeated on later words.
  EXPECT_EQ(flagged, 1u);
  StopStream(client);
}

TEST(ServerStream, ASlowClientLosesBlocksAndNobodyElseDoes) {
  CheckedServer server;
  WireClient slow;
  WireClient fast;
  // Connected first, so the log calls it client 1, the name the check below looks for.
  server.Connect(slow, ClientRole::kModuleClient);
  server.Connect(fast, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(slow, "NKM-0001", 4), 0);
  ASSERT_EQ(Configure(slow, 20000000), 0);
  ASSERT_EQ(Call(slow, MessageType::kStreamStart), 0);
  StartStream(fast, 1000000);

  StreamCapture capture;
  // This takes about 1.5 s, in which the slow stream makes some 30 million words that nobody
  // reads, far more than its queue holds.
  ReadStream(fast, 1500000, 4000, capture);
  ASSERT_GE(capture.data.size(), 1500000u);
  EXPECT_EQ(FirstBrokenWord(capture), capture.data.size());
  EXPECT_TRUE(server.WaitForLog("client 1: client does not keep up, dropping stream blocks"));

  // The slow one's stream has a gap where its blocks were dropped, but only
  // after a fifth of a second of it (less a block) waited for it in the queue.
  StreamCapture lossy;
  // 8,000,000 words are 0.4 s at the full rate, twice the fifth of a second queued, so the read
  // goes on past the gap.
  ReadStream(slow, 8000000, 10000, lossy);
  const std::size_t gap = FirstBrokenWord(lossy);
  EXPECT_LT(gap, lossy.data.size());
  // 20,000,000 / 5 is 4,000,000 words; a gap earlier than that, less one largest block, would mean
  // blocks were dropped too soon.
  EXPECT_GE(gap, 20000000 / 5 - wire::kMaxStreamBlockWords);
  StopStream(fast);
}

}  // namespace
}  // namespace nkm::test
