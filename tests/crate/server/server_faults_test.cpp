// Each kind of injected fault, through the control request and through the
// control command, and the layout file's standing faults.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>

#include "control_connection.h"
#include "nkm/wire/stream_word.h"
#include "protocol_helpers.h"

namespace nkm::test {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// A targeted failure counts only the calls its target makes. The read on slot 4 falls between the
// two failing reads on slot 3 and succeeds without using up the count, so with a count of 2 the
// reads on slot 3 answer -25, -25 and then 0.
TEST(ServerFaults, AnErrorCodeForTheNextCallsOfAnOperationOnItsTarget) {
  CheckedServer server;
  WireClient target;
  WireClient other;
  server.Connect(target, ClientRole::kModuleClient);
  server.Connect(other, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(target, "NKM-0001", 3), 0);
  ASSERT_EQ(OpenModule(other, "NKM-0001", 4), 0);

  ASSERT_EQ(Control(server, {{"command", "fail"},
                             {"operation", "read_port"},
                             {"code", -25},
                             {"count", 2},
                             {"crate", "NKM-0001"},
                             {"slot", 3}}),
            0);
  ReceivedFrame reply;
  EXPECT_EQ(Call(target, MessageType::kReadPort, wire::EmptyRequest{}, &reply), -25);
  EXPECT_EQ(reply.payload.size(), 4u) << "an injected error is the bare status";
  EXPECT_EQ(Call(other, MessageType::kReadPort), 0) << "another slot is not the target";
  EXPECT_EQ(Call(target, MessageType::kReadPort), -25);
  EXPECT_EQ(Call(target, MessageType::kReadPort), 0) << "two calls only";
  // The text ends with the count still left, so "0 more" belongs to the second firing, after which
  // the fault is spent.
  EXPECT_TRUE(
      server.WaitForLog("fault fired: read_port answers -25 (crate NKM-0001 slot 3), 0 more"));

  // Without a count and a target: every call everywhere until cleared.
  ASSERT_EQ(Control(server, {{"command", "fail"}, {"operation", "config"}, {"code", -12}}), 0);
  // The other client, on another slot, fails as well because this fault names no crate or slot.
  // Only the clear below ends it.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Configure(target, 1000), -12);
  EXPECT_EQ(Configure(other, 1000), -12);
  ASSERT_EQ(Control(server, {{"command", "clear"}}), 0);
  EXPECT_EQ(Configure(target, 1000), 0);
}

// Each failure is armed with a count of 1 just before the call that uses it up, so none is left
// over to spoil a later step. The -31 is an arbitrary choice of the test, and getting exactly that
// value back shows that the answer came from the fault.
TEST(ServerFaults, EveryOperationCanBeFailed) {
  CheckedServer server;
  // The first of each pair is the operation's name in the control request, the second the message
  // that carries it out. Opening a crate is tested apart from the table because its request must
  // carry a serial.
  const std::pair<const char*, MessageType> crate_operations[] = {
      {"list_crates", MessageType::kListCrates},
      {"get_crate_modules", MessageType::kGetCrateModules},
  };
  WireClient crates;
  server.Connect(crates, ClientRole::kCrateClient);
  ASSERT_EQ(
      Control(server,
              {{"command", "fail"}, {"operation", "open_crate"}, {"code", -31}, {"count", 1}}),
      0);
  EXPECT_EQ(Call(crates, MessageType::kOpenCrate, wire::OpenCrateRequest{SerialOf("NKM-0002")}),
            -31);
  // The single failure is spent, so the same request now succeeds and leaves this connection with
  // a crate open for the calls in the loop.
  ASSERT_EQ(Call(crates, MessageType::kOpenCrate, wire::OpenCrateRequest{SerialOf("NKM-0002")}), 0);
  for (const auto& [name, type] : crate_operations) {
    ASSERT_EQ(
        Control(server, {{"command", "fail"}, {"operation", name}, {"code", -31}, {"count", 1}}),
        0);
    EXPECT_EQ(Call(crates, type), -31) << name;
  }

  WireClient module;
  server.Connect(module, ClientRole::kModuleClient);
  // A crate without a slot covers the modules in that crate, so the open of slot 1 below is hit.
  ASSERT_EQ(Control(server, {{"command", "fail"},
                             {"operation", "module_open"},
                             {"code", -31},
                             {"count", 1},
                             {"crate", "NKM-0002"}}),
            0);
  EXPECT_EQ(OpenModule(module, "NKM-0002", 1), -31);
  // The -3 means that no module is open on this connection. An injected failure of the open thus
  // takes the place of the open itself, unlike a hold, which answers -10 but opens the module.
  EXPECT_EQ(Call(module, MessageType::kReadPort), -3) << "a failed open opens nothing";
  ASSERT_EQ(OpenModule(module, "NKM-0002", 1), 0);
  // The close stands last so that the read after the loop can tell whether its injected failure
  // left the module open.
  const std::pair<const char*, MessageType> module_operations[] = {
      {"config", MessageType::kConfig},
      {"make_start_mark", MessageType::kMakeStartMark},
      {"start_second_mark", MessageType::kStartSecondMark},
      {"stop_second_mark", MessageType::kStopSecondMark},
      {"read_port", MessageType::kReadPort},
      {"stream_start", MessageType::kStreamStart},
      {"stream_stop", MessageType::kStreamStop},
      {"module_close", MessageType::kModuleClose},
  };
  for (const auto& [name, type] : module_operations) {
    ASSERT_EQ(
        Control(server, {{"command", "fail"}, {"operation", name}, {"code", -31}, {"count", 1}}),
        0);
    // Config needs settings in its request, so it goes through its own helper, while the other
    // operations are sent without a body.
    const int32_t status =
        type == MessageType::kConfig ? Configure(module, 1000) : Call(module, type);
    EXPECT_EQ(status, -31) << name;
  }
  EXPECT_EQ(Call(module, MessageType::kReadPort), 0) << "the failed close left the module open";
}

// Each case pairs a request with its status and a fragment of the reason, so the rest of the
// wording may change freely. A malformed request answers -2, an unknown crate -9, and a slot
// without an NKM7 -21.
TEST(ServerFaults, ControlRejectsBadCommandsWithTheReason) {
  CheckedServer server;
  struct Case {
    json request;
    int32_t status;
    const char* reason;
  };
  // Several cases sit right at a rule's edge: a count of 0, a line of 32 where 31 is the last, and
  // a slot that names no module without its crate. A field that belongs to another command, such
  // as a line for drop_word, is refused and not ignored. The array is valid JSON, but not an
  // object.
  const Case cases[] = {
      {{{"command", "explode"}}, -2, "unknown command"},
      {{{"command", "fail"}, {"operation", "reboot"}, {"code", -5}}, -2, "\"operation\""},
      {{{"command", "fail"}, {"operation", "read_port"}, {"code", 5}}, -2, "negative"},
      {{{"command", "fail"}, {"operation", "read_port"}, {"code", -5}, {"count", 0}},
       -2,
       "\"count\""},
      {{{"command", "stall"}}, -2, "\"ms\""},
      {{{"command", "drop_word"}, {"slot", 3}}, -2, "needs a \"crate\""},
      {{{"command", "glitch"}, {"after", 5}}, -2, "\"line\" is missing"},
      {{{"command", "glitch"}, {"line", 32}}, -2, "\"line\" must be from 0 to 31"},
      {{{"command", "drop_word"}, {"line", 3}}, -2, "unknown field \"line\""},
      {{{"command", "hold"}, {"crate", "NKM-0009"}}, -9, "no crate"},
      {{{"command", "hold"}, {"crate", "NKM-0001"}, {"slot", 1}}, -21, "holds no NKM7"},
      {{{"command", "external_mark"}, {"mark", "middle"}}, -2, "\"mark\""},
      {json::array({1, 2}), -2, "JSON object"},
  };
  for (const Case& c : cases) {
    json answer;
    EXPECT_EQ(Control(server, c.request, &answer), c.status) << c.request.dump();
    // If the answer object has no "error", the default empty string is searched instead, so the
    // case fails with the request and answer printed and no exception is thrown.
    EXPECT_NE(answer.value("error", std::string()).find(c.reason), std::string::npos)
        << c.request.dump() << " -> " << answer.dump();
  }
  json answer;
  // This goes out as raw text, because the helper used above takes a json value and could not send
  // broken syntax.
  ASSERT_EQ(server.Control("{not json", &answer), -2);
  EXPECT_NE(answer.value("error", std::string()).find("not valid JSON"), std::string::npos)
      << answer.dump();
  // Control requests are a control client's only.
  WireClient control;
  server.Connect(control, ClientRole::kControl);
  // The role given at connection limits what may be asked: a module request on a control
  // connection answers -8.
  EXPECT_EQ(Call(control, MessageType::kReadPort), -8);
}

TEST(ServerFaults, AGlitchFlipsItsLinesOfOneWordAndTheWordStillPassesItsCheck) {
  CheckedServer server;
  // The fields are taken by value because the command and the target are added to them. A failed
  // ASSERT_EQ returns from this lambda only, so the test is marked as failed but its later lines
  // still run.
  const auto arm = [&](const char* command, json fields) {
    fields["command"] = command;
    fields["crate"] = "NKM-0001";
    fields["slot"] = 3;
    ASSERT_EQ(Control(server, fields), 0) << fields.dump();
  };
  // Two lines on word 1500, one of them twice (it flips once); on word 2500
  // a glitch and a corruption, which alone breaks the check.
  arm("glitch", {{"line", 20}, {"after", 1500}});
  // The repeat must not flip the bit back. If it did, word 1500 would arrive as 1500 ^ 32 = 1532,
  // and not as 1050108 with both lines flipped.
  arm("glitch", {{"line", 20}, {"after", 1500}});
  arm("glitch", {{"line", 5}, {"after", 1500}});
  arm("glitch", {{"line", 0}, {"after", 2500}});
  arm("corrupt_word", {{"after", 2500}});
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  StartStream(client, 100000);
  StreamCapture capture;
  ReadStream(client, 3000, 3000, capture);
  ASSERT_GE(capture.data.size(), 3000u);
  for (std::size_t i = 0; i < 3000; ++i) {
    const auto counter = static_cast<uint32_t>(i);
    // The pattern makes each data word equal to its counter, so the expected value needs no table.
    // Bits 20 and 5 are both clear in 1500, so flipping them adds 1048576 and 32, which gives
    // 1050108.
    const uint32_t expected = i == 1500 ? counter ^ (1u << 20) ^ (1u << 5) : counter;
    // Word 2500 is left to the checks after the loop, since its mark is meant not to match.
    if (i == 2500) continue;
    ASSERT_EQ(capture.data[i], expected) << "word " << i;
    // The check is given the flipped data and still holds, so the mark agrees with the glitched
    // value. A glitch therefore looks like a real change on the line, not like damage to the
    // stream.
    ASSERT_TRUE(wire::IsMarkWordOf(capture.marks[i], capture.data[i], counter)) << "word " << i;
  }
  // Both faults flip bit 0, so 2500 becomes 2501 and then 2500 again. The data alone looks
  // untouched, and only the failed mark check on the next line gives the corruption away.
  EXPECT_EQ(capture.data[2500], 2500u ^ 1u ^ 1u) << "line 0 glitched, then bit 0 corrupted";
  EXPECT_FALSE(wire::IsMarkWordOf(capture.marks[2500], capture.data[2500], 2500));
  EXPECT_TRUE(server.WaitForLog("fault fired: glitch on line 20 at counter 1500"));
  EXPECT_TRUE(server.WaitForLog("fault fired: glitch on line 5 at counter 1500"));
}

TEST(ServerFaults, DroppedAndCorruptedWordsHitTheWordTheyWereArmedFor) {
  CheckedServer server;
  // Armed before the stream: counted from its start.
  ASSERT_EQ(
      Control(server,
              {{"command", "drop_word"}, {"after", 1500}, {"crate", "NKM-0001"}, {"slot", 3}}),
      0);
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  StartStream(client, 100000);
  StreamCapture capture;
  ReadStream(client, 3000, 3000, capture);
  ASSERT_GE(capture.data.size(), 3000u);
  // Words 0 to 1499 arrive intact, so the first break is at index 1500, where the word with
  // counter 1501 now stands. Counter and data both skip the dropped word, which lets a reader see
  // the gap.
  ASSERT_EQ(FirstBrokenWord(capture), 1500u);
  EXPECT_EQ(capture.marks[1500] & wire::kMarkCounterMask, 1501u) << "the counter went on";
  EXPECT_EQ(capture.data[1500], 1501u);
  // The control request that armed the fault was the first connection, so the streaming client is
  // number 2.
  EXPECT_TRUE(server.WaitForLog("client 2: fault fired: dropped stream word at counter 1500"));

  // Armed while the stream runs: counted from now.
  json answer;
  ASSERT_EQ(Control(server, {{"command", "corrupt_word"}, {"after", 1000}}, &answer), 0);
  // Without a target the fault is armed on each NKM7, but only the one that is streaming here
  // comes to fire it.
  EXPECT_EQ(answer["modules"], 6) << "every NKM7 of the demo layout";
  StreamCapture after;
  // The stream has been running all along, so the counter at which the fault was armed is not
  // known. A long capture is searched for the broken word, where the first half of the test could
  // name its index.
  ReadStream(client, 200000, 4000, after);
  ASSERT_GE(after.data.size(), 200000u);
  std::size_t broken = 0;
  for (std::size_t i = 0; i < after.data.size(); ++i) {
    const uint32_t counter = after.marks[i] & wire::kMarkCounterMask;
    if (!wire::IsMarkWordOf(after.marks[i], after.data[i], counter)) {
      ++broken;
      // Because the data equals the counter in this pattern, undoing the flip must give the
      // counter back: a word with counter 5000 arrives as 5001.
      EXPECT_EQ(after.data[i] ^ 1u, counter) << "bit 0 of the data word flipped";
    }
    if (i > 0) {
      // This capture starts in mid-stream, so each counter is compared with the one before it and
      // not with the index. The mask makes the step from the highest counter to 0 count as
      // consecutive. A corrupted word keeps its place, so no gap is allowed here.
      ASSERT_EQ(counter,
                ((after.marks[i - 1] & wire::kMarkCounterMask) + 1) & wire::kMarkCounterMask);
    }
  }
  EXPECT_EQ(broken, 1u) << server.Log();
  EXPECT_TRUE(server.WaitForLog("fault fired: corrupted stream word"));
}

// The stall must delay words, not discard them. Words 0 to 1999 come first, the wait for the next
// one is timed, and then the whole sequence is checked from counter 0.
TEST(ServerFaults, AStallPausesTheStreamWithoutLoss) {
  CheckedServer server;
  ASSERT_EQ(Control(server, {{"command", "stall"}, {"ms", 600}, {"after", 2000}}), 0);
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(client, "NKM-0002", 10), 0);
  ASSERT_EQ(Configure(client, 10000), 0);
  ASSERT_EQ(Call(client, MessageType::kStreamStart), 0);
  StreamCapture first;
  ReadStream(client, 2000, 2000, first);
  // The size must be exactly 2000. One word more would mean that the stall had not begun at
  // counter 2000, and the time measured below would prove nothing.
  ASSERT_EQ(first.data.size(), 2000u);
  const auto stalled = Clock::now();
  // Starting from a copy of the first 2000 words keeps the sequence whole, so the last check also
  // covers the joint at the stall.
  StreamCapture rest = first;
  ReadStream(client, 2001, 2000, rest);
  // The clock starts only after the words before the stall have been read, when part of the pause
  // may already be over. The bound is therefore 500 ms for a stall of 600 ms.
  EXPECT_GE(Clock::now() - stalled, std::chrono::milliseconds(500));
  ReadStream(client, 6000, 2000, rest);
  ASSERT_GE(rest.data.size(), 6000u);
  // FirstBrokenWord gives the size of the capture when it finds no break.
  EXPECT_EQ(FirstBrokenWord(rest), rest.data.size()) << "nothing lost";
  EXPECT_TRUE(server.WaitForLog("fault fired: stream stall of 600 ms at counter 2000"));
}

// The three clients separate the ways a target can match: one holds the named slot, one has only
// the crate open, and one is on another crate. Only the first may be closed by a request that
// names the slot.
TEST(ServerFaults, DisconnectClosesTheTargetsConnectionsOnly) {
  CheckedServer server;
  WireClient victim;
  WireClient crate_client;
  WireClient survivor;
  server.Connect(victim, ClientRole::kModuleClient);
  server.Connect(crate_client, ClientRole::kCrateClient);
  server.Connect(survivor, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(victim, "NKM-0001", 3), 0);
  ASSERT_EQ(
      Call(crate_client, MessageType::kOpenCrate, wire::OpenCrateRequest{SerialOf("NKM-0001")}), 0);
  ASSERT_EQ(OpenModule(survivor, "NKM-0002", 1), 0);

  json answer;
  ASSERT_EQ(
      Control(server, {{"command", "disconnect"}, {"crate", "NKM-0001"}, {"slot", 3}}, &answer), 0);
  EXPECT_EQ(answer["closed"], 1);
  // Asked again at once, while the victim's connection may still be listed:
  // it is being closed, so it is not closed, nor counted, a second time.
  ASSERT_EQ(
      Control(server, {{"command", "disconnect"}, {"crate", "NKM-0001"}, {"slot", 3}}, &answer), 0);
  EXPECT_EQ(answer["closed"], 0);
  EXPECT_TRUE(victim.WaitForClose(3000));
  EXPECT_TRUE(server.WaitForLog("client 1: fault fired: disconnect"));
  EXPECT_EQ(Call(crate_client, MessageType::kGetCrateModules), 0);

  ASSERT_EQ(Control(server, {{"command", "disconnect"}}, &answer), 0);
  // Without a target the two remaining clients are closed. The control connection that asks is not
  // counted, and it still gets its answer.
  EXPECT_EQ(answer["closed"], 2);
  EXPECT_TRUE(crate_client.WaitForClose(3000));
  EXPECT_TRUE(survivor.WaitForClose(3000));
}

// A hold changes the answer of the open, not its effect: the client gets the busy status -10, yet
// the module is open and can be read. A client must therefore not take -10 to mean that nothing
// was opened.
TEST(ServerFaults, HoldMakesOpenAnswerBusyUntilCleared) {
  CheckedServer server;
  ASSERT_EQ(Control(server, {{"command", "hold"}, {"crate", "NKM-0002"}, {"slot", 10}}), 0);
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(client, "NKM-0002", 10), -10);
  EXPECT_EQ(ReadPort(client), 0x1000u) << "opened all the same";
  EXPECT_TRUE(server.WaitForLog("fault fired: module held by another client (NKM-0002 slot 10)"));
  // The module is closed before the second open, so the 0 below differs from the earlier -10 only
  // because the hold was cleared.
  ASSERT_EQ(Call(client, MessageType::kModuleClose), 0);
  ASSERT_EQ(Control(server, {{"command", "clear"}}), 0);
  EXPECT_EQ(OpenModule(client, "NKM-0002", 10), 0);
}

TEST(ServerFaults, StatusShowsLayoutClientsAndFaults) {
  CheckedServer server;
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(client, "NKM-0001", 8), 0);
  // Both requests on one connection: a control connection just closed may
  // still be listed while another server thread takes it down.
  ControlConnection control(server.port());
  // No count is given, which is why the status below shows "until cleared" as what remains and not
  // a number.
  const json fail = {{"command", "fail"}, {"operation", "stream_start"}, {"code", -25}};
  ASSERT_EQ(control.Send(fail.dump()), 0);
  json status;
  ASSERT_EQ(control.Send(json{{"command", "status"}}.dump(), &status), 0);
  ASSERT_EQ(status["crates"].size(), 3u);
  EXPECT_EQ(status["crates"][0]["codes"][2], "0x0707");
  // This list holds only the NKM7 modules, so its index is not a slot number. In this crate they
  // stand in slots 3, 4 and 8, and index 2 is slot 8, which client 1 opened above.
  EXPECT_EQ(status["crates"][0]["nkm7"][2]["port"]["pattern"], "random");
  EXPECT_EQ(status["crates"][0]["nkm7"][2]["holders"], json::array({1}));
  ASSERT_EQ(status["clients"].size(), 2u) << "the module client and this control client";
  EXPECT_EQ(status["clients"][0]["slot"], 8);
  EXPECT_EQ(status["faults"][0]["operation"], "stream_start");
  EXPECT_EQ(status["faults"][0]["remaining"], "until cleared");
}

// The exit code of the control command tells where a request failed: 0 for done, 1 for refused by
// the server, 2 for wrong usage, and 3 when the server is gone. Scripts can rely on these, so the
// test checks each one.
TEST(ServerFaults, ControlIsTakenFromTheControlCommand) {
  CheckedServer server;
  const std::string port = std::to_string(server.port());
  const std::string ctl = ProgramPath("nkm-crate-ctl");
  std::string output;
  ASSERT_EQ(RunProgram({ctl, "--port", port, "fail", "read_port", "-25", "--count", "1", "--crate",
                        "NKM-0001", "--slot", "3"},
                       output),
            0)
      << output;
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  ASSERT_EQ(OpenModule(client, "NKM-0001", 3), 0);
  EXPECT_EQ(Call(client, MessageType::kReadPort), -25);

  // The output is emptied first so that the search below cannot match text from an earlier run.
  output.clear();
  EXPECT_EQ(RunProgram({ctl, "--port", port, "hold", "--crate", "NKM-0404"}, output), 1);
  EXPECT_NE(output.find("no crate with serial"), std::string::npos) << output;
  output.clear();
  ASSERT_EQ(RunProgram({ctl, "--port", port, "status"}, output), 0) << output;
  EXPECT_NE(output.find("\"NKM-LONG-SERIAL1\""), std::string::npos) << output;
  output.clear();
  EXPECT_EQ(RunProgram({ctl, "--port", port, "stall"}, output), 2) << "the usage error code";

  // The mark faults, as status shows them on the modules they name.
  const auto module_status = [&](std::size_t index) {
    // Each call asks for the status anew and so sees the effect of the command just run. The index
    // counts the NKM7 modules of the first crate: 0 is slot 3, 1 is slot 4 and 2 is slot 8.
    // EXPECT_EQ is used because ASSERT_EQ cannot stand in a function that returns a value.
    std::string text;
    EXPECT_EQ(RunProgram({ctl, "--port", port, "status"}, text), 0) << text;
    return json::parse(text)["crates"][0]["nkm7"][index];
  };
  ASSERT_EQ(
      RunProgram({ctl, "--port", port, "skew", "9", "--crate", "NKM-0001", "--slot", "4"}, output),
      0)
      << output;
  ASSERT_EQ(RunProgram({ctl, "--port", port, "unplug-marks", "--crate", "NKM-0001"}, output), 0)
      << output;
  EXPECT_EQ(module_status(1)["mark_skew_words"], 9);
  EXPECT_EQ(module_status(0)["mark_skew_words"], 0);
  EXPECT_EQ(module_status(2)["marks_unplugged"], true);
  // The unplugging named the whole crate, yet one slot of it can be plugged back alone: the state
  // belongs to each module, not to the command that set it.
  ASSERT_EQ(
      RunProgram({ctl, "--port", port, "plug-marks", "--crate", "NKM-0001", "--slot", "8"}, output),
      0);
  EXPECT_EQ(module_status(2)["marks_unplugged"], false);
  EXPECT_EQ(module_status(0)["marks_unplugged"], true) << "only slot 8 was plugged back";
  ASSERT_EQ(
      RunProgram({ctl, "--port", port, "skew", "0", "--crate", "NKM-0001", "--slot", "4"}, output),
      0);
  EXPECT_EQ(module_status(1)["mark_skew_words"], 0) << "0 ends the skew";
  ASSERT_EQ(RunProgram({ctl, "--port", port, "clear"}, output), 0);
  EXPECT_EQ(module_status(0)["marks_unplugged"], false) << "clear plugs every module back";
  output.clear();
  EXPECT_EQ(RunProgram({ctl, "--port", port, "skew"}, output), 2) << "WORDS is required";
  // The number is 2 to the power of 48, plus 1. It ends with the usage code 2, not with the 1 of a
  // request that the server refuses.
  EXPECT_EQ(RunProgram({ctl, "--port", port, "skew", "281474976710657"}, output), 2);
  output.clear();
  // These arguments are well formed, so the command accepts them and the refusal comes from the
  // server, which finds no NKM7 in slot 2.
  EXPECT_EQ(
      RunProgram({ctl, "--port", port, "skew", "1", "--crate", "NKM-0001", "--slot", "2"}, output),
      1);
  EXPECT_NE(output.find("holds no NKM7"), std::string::npos) << output;
  output.clear();
  ASSERT_EQ(RunProgram({ctl, "--help"}, output), 0);
  for (const char* subcommand :
       {"status", "fail", "drop-word", "corrupt-word", "stall", "disconnect", "hold", "mark",
        "skew", "unplug-marks", "plug-marks", "clear", "send"}) {
    EXPECT_NE(output.find(subcommand), std::string::npos) << subcommand;
  }
  // With the server stopped, the same status command that worked above must now end with 3.
  server.Stop(SIGTERM);
  output.clear();
  EXPECT_EQ(RunProgram({ctl, "--port", port, "status"}, output), 3) << output;
}

// The temporary stream is destroyed at the end of its statement, which writes out and closes the
// file before the path is returned, so a server started next reads it whole. An existing file of
// the same name is overwritten, so each test uses a name of its own.
std::string WriteFile(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(ServerLayout, ALayoutFileGivesItsCratesPatternsAndStandingFaults) {
  const std::string path = WriteFile("layout.json", R"({
    "crates": [{"serial": "BENCH-7", "slots": [
      {"slot": 2, "port": {"pattern": "constant", "value": "0xDEADBEEF"}},
      {"slot": 5, "code": "0x0202"}]}],
    "faults": [{"command": "hold", "crate": "BENCH-7", "slot": 2},
               {"command": "fail", "operation": "read_port", "code": -25, "count": 1},
               {"command": "skew", "words": 3, "crate": "BENCH-7"},
               {"command": "unplug_marks", "crate": "BENCH-7", "slot": 2}]
  })");
  CheckedServer server({"--config", path});
  // The status is read before any client connects, so the skew and the unplugged marks can come
  // only from the layout. The skew names just the crate and still reaches slot 2, its only NKM7.
  const json nkm7 = server.Status()["crates"][0]["nkm7"][0];
  EXPECT_EQ(nkm7["mark_skew_words"], 3);
  EXPECT_EQ(nkm7["marks_unplugged"], true);
  EXPECT_EQ(nkm7["mark_line"], 0) << "every NKM7 of a crate on one line by default";
  WireClient crates;
  server.Connect(crates, ClientRole::kCrateClient);
  ReceivedFrame reply;
  ASSERT_EQ(Call(crates, MessageType::kListCrates, wire::EmptyRequest{}, &reply), 0);
  wire::ListCratesReply list;
  ASSERT_TRUE(wire::DecodeWholePayload(reply.payload, list));
  ASSERT_EQ(list.serials.size(), 1u);
  EXPECT_EQ(list.serials[0], SerialOf("BENCH-7"));

  WireClient module;
  server.Connect(module, ClientRole::kModuleClient);
  // Slot 5 is filled, but with a code that is not an NKM7, so it answers -21 as an unsuitable slot
  // does elsewhere. The same connection can then open slot 2, where the standing hold answers -10.
  EXPECT_EQ(OpenModule(module, "BENCH-7", 5), -21);
  ASSERT_EQ(OpenModule(module, "BENCH-7", 2), -10);
  // The order of the two reads matters: the standing failure has a count of 1, so the first read
  // uses it up and the second returns the constant from the layout.
  EXPECT_EQ(Call(module, MessageType::kReadPort), -25);
  EXPECT_EQ(ReadPort(module), 0xDEADBEEFu);
}

// The server is run as a plain program here because it is expected to end by itself, with exit
// code 2. The message must give the path to the faulty field, here slot 17 where 16 is the last.
TEST(ServerLayout, ABadLayoutFileStopsTheStartWithWhereItIsWrong) {
  const std::string path = WriteFile("bad-layout.json", R"({"crates": [{"serial": "A",
    "slots": [{"slot": 17, "code": 1}]}]})");
  std::string output;
  EXPECT_EQ(RunProgram({ProgramPath("nkm-crate-server"), "--port", "0", "--config", path}, output),
            2);
  EXPECT_NE(output.find("crates[0].slots[0].slot: must be a slot number from 1 to 16"),
            std::string::npos)
      << output;
}

TEST(ServerSignals, SigintEndsTheServerWithExitCodeZero) {
  CheckedServer server;
  WireClient client;
  server.Connect(client, ClientRole::kModuleClient);
  StreamCapture capture;
  ASSERT_EQ(OpenModule(client, "NKM-0001", 3), 0);
  ASSERT_EQ(Call(client, MessageType::kStreamStart), 0);
  // The signal arrives while a stream is running. Stop returns a wait status, so WIFEXITED is
  // checked before the exit code: a process killed by SIGINT would fail here, and only an orderly
  // exit with 0 passes.
  const int status = server.Stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(client.WaitForClose(3000));
}

}  // namespace
}  // namespace nkm::test
