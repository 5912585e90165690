// The control handler's limits: every number is range-checked before it is
// narrowed, and the armed faults are capped, with a reply that says why.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "nkm/wire/crate_facts.h"
#include "sim/simulation.h"

namespace nkm::server {
namespace {

using json = nlohmann::json;

// Drives the control handler directly on the test's thread, with no server or socket. The context
// is there because the simulation needs one; nothing here runs it. It and the log are declared
// first because the simulation is built from them.
struct Fixture {
  asio::io_context io;
  SilentLog log;
  Simulation simulation{io, DemoLayout(), log, false};

  // Sends one command and returns its status, 0 for success. The reply's text is parsed only when
  // the caller asks for it, and parsing throws if it is not JSON.
  int32_t Control(const std::string& text, json* answer = nullptr) {
    const wire::ControlReply reply = simulation.Control(text, 1);
    if (answer != nullptr) *answer = json::parse(reply.json);
    return reply.status;
  }
  json Status() {
    json status;
    EXPECT_EQ(Control(R"({"command": "status"})", &status), 0);
    return status;
  }
  // Adds up what the status reports for each NKM7 of every crate, so a fault armed on several
  // modules counts once for each of them.
  std::size_t ArmedStreamFaults() {
    std::size_t armed = 0;
    // Held in a local because the loops below walk references into it; a temporary could be gone
    // before they finish.
    const json status = Status();
    for (const json& crate : status["crates"]) {
      for (const json& module : crate["nkm7"])
        armed += module["armed_stream_faults"].get<std::size_t>();
    }
    return armed;
  }
};

TEST(ControlLimits, OutOfRangeNumbersAndBadFieldsAreRefusedWithTheReason) {
  struct Case {
    const char* request;
    const char* reason;
  };
  // Many values are chosen because they would look valid once cut to a smaller type. In 32 bits,
  // 4294967271 becomes -25, 18446744073709551615 becomes -1, and a stall of 4294967297 ms becomes
  // 1 ms; in 8 bits, slot 259 becomes 3. The others lie one step outside a range, such as
  // 281474976710657 (2^48 + 1), or have the wrong type: -25.0 is refused although it is a whole
  // number, and so is the string "-25".
  const Case cases[] = {
      {R"({"command": "fail", "operation": "read_port", "code": 18446744073709551615})",
       "\"code\" must be a negative result code"},
      {R"({"command": "fail", "operation": "read_port", "code": 4294967271})", "\"code\""},
      {R"({"command": "fail", "operation": "read_port", "code": 2147483648})", "\"code\""},
      {R"({"command": "fail", "operation": "read_port", "code": -2147483649})", "\"code\""},
      {R"({"command": "fail", "operation": "read_port", "code": -9223372036854775808})",
       "\"code\""},
      {R"({"command": "fail", "operation": "read_port", "code": 0})", "\"code\""},
      {R"({"command": "fail", "operation": "read_port", "code": -25.0})", "\"code\""},
      {R"({"command": "fail", "operation": "read_port", "code": "-25"})", "\"code\""},
      {R"({"command": "fail", "operation": "read_port"})", "\"code\""},
      {R"({"command": "fail", "operation": "read_port", "code": -25, "count": 0})", "\"count\""},
      {R"({"command": "fail", "operation": "read_port", "code": -25, "count": -1})", "\"count\""},
      {R"({"command": "fail", "operation": "read_port", "code": -25, "count": 4294967296})",
       "\"count\""},
      {R"({"command": "fail", "operation": "read_port", "code": -25, "count": 18446744073709551615})",
       "\"count\""},
      {R"({"command": "fail", "operation": "read_port", "code": -25, "count": 1.5})", "\"count\""},
      {R"({"command": "fail", "operation": "read_port", "code": -25, "cnt": 1})",
       "unknown field \"cnt\""},
      {R"({"command": "fail", "operation": 3, "code": -25})", "\"operation\""},
      {R"({"command": "drop_word", "after": -1})", "\"after\""},
      {R"({"command": "drop_word", "after": 281474976710657})", "\"after\""},
      {R"({"command": "drop_word", "after": 18446744073709551615})", "\"after\""},
      {R"({"command": "corrupt_word", "after": 2.5})", "\"after\""},
      {R"({"command": "corrupt_word", "ms": 5})", "unknown field \"ms\""},
      {R"({"command": "stall", "ms": 0})", "\"ms\""},
      {R"({"command": "stall", "ms": 600001})", "\"ms\""},
      {R"({"command": "stall", "ms": 4294967297})", "\"ms\""},
      {R"({"command": "stall", "ms": -5})", "\"ms\""},
      {R"({"command": "hold", "crate": "NKM-0001", "slot": 0})", "\"slot\""},
      {R"({"command": "hold", "crate": "NKM-0001", "slot": 17})", "\"slot\""},
      {R"({"command": "hold", "crate": "NKM-0001", "slot": 259})", "\"slot\""},
      {R"({"command": "hold", "crate": "NKM-0001", "slot": -1})", "\"slot\""},
      {R"({"command": "hold", "crate": ""})", "\"crate\""},
      {R"({"command": "hold", "crate": "ABCDEFGHIJKLMNOPQ"})", "\"crate\""},
      {R"({"command": "hold", "crate": 7})", "\"crate\""},
      {R"({"command": "disconnect", "after": 1})", "unknown field \"after\""},
      {R"({"command": "external_mark", "mark": "start", "count": 2})", "unknown field \"count\""},
      {R"({"command": "clear", "crate": "NKM-0001"})", "unknown field \"crate\""},
      {R"({"command": 5})", "\"command\""},
  };
  // One fixture serves all the cases, so a fault armed by mistake in any of them is still there
  // for the check at the end.
  Fixture f;
  for (const Case& c : cases) {
    json answer;
    EXPECT_EQ(f.Control(c.request, &answer), wire::status::kBadArgument) << c.request;
    // A missing "error" reads as an empty string, which fails the search and prints the answer
    // instead of throwing.
    EXPECT_NE(answer.value("error", std::string()).find(c.reason), std::string::npos)
        << c.request << "\n  gave: " << answer.dump() << "\n  want: " << c.reason;
  }
  const json status = f.Status();
  EXPECT_TRUE(status["faults"].empty()) << "nothing refused was armed: " << status["faults"].dump();
  EXPECT_EQ(f.ArmedStreamFaults(), 0u);
}

TEST(ControlLimits, TheEdgesOfEachRangeAreTaken) {
  Fixture f;
  // The accepted side of the limits: the lowest and highest codes, the largest count a uint32
  // holds, 2^48 words, 600000 ms and 1 ms, and a serial of the full 16 characters.
  const char* requests[] = {
      R"({"command": "fail", "operation": "read_port", "code": -2147483648, "count": 4294967295})",
      R"({"command": "fail", "operation": "read_port", "code": -1, "count": 1})",
      R"({"command": "drop_word", "after": 281474976710656, "crate": "NKM-0001", "slot": 3})",
      R"({"command": "stall", "ms": 600000, "crate": "NKM-0002", "slot": 1})",
      R"({"command": "stall", "ms": 1, "crate": "NKM-LONG-SERIAL1", "slot": 12})",
  };
  for (const char* request : requests) {
    json answer;
    EXPECT_EQ(f.Control(request, &answer), 0) << request << " -> " << answer.dump();
  }
  const json status = f.Status();
  // Only the two fail commands appear in this list. The three stream faults are reported with
  // their modules, and as each names a single slot they add up to exactly 3 below.
  ASSERT_EQ(status["faults"].size(), 2u);
  // The list starts with the oldest fault, so entry 0 is the first request above.
  EXPECT_EQ(status["faults"][0]["code"], -2147483648);
  EXPECT_EQ(status["faults"][0]["remaining"], 4294967295u);
  EXPECT_EQ(f.ArmedStreamFaults(), 3u);
}

TEST(ControlLimits, ArmedFaultsAreCappedAndTheRefusalSaysWhy) {
  Fixture f;
  const std::string fail = R"({"command": "fail", "operation": "read_port", "code": -25})";
  // The same command is repeated on purpose: equal faults are not merged, and each one takes a
  // place under the cap.
  for (std::size_t i = 0; i < kMaxArmedFaults; ++i) {
    ASSERT_EQ(f.Control(fail), 0) << "fault " << i;
  }
  json answer;
  EXPECT_EQ(f.Control(fail, &answer), wire::status::kNoResources);
  EXPECT_NE(answer.value("error", std::string()).find("armed faults"), std::string::npos)
      << answer.dump();
  // Naming one slot keeps the need down to a single place, so the refusal shows that none at all
  // is left.
  EXPECT_EQ(f.Control(R"({"command": "drop_word", "crate": "NKM-0001", "slot": 3})", &answer),
            wire::status::kNoResources)
      << "stream faults count towards the same cap";
  EXPECT_EQ(f.Control(R"({"command": "hold"})"), 0) << "a hold arms nothing that grows";

  const json status = f.Status();
  // The three numbers cover all the armed faults, while the list itself stops at 256 entries, so
  // its length must not be taken for the total.
  EXPECT_EQ(status["armed_faults"], kMaxArmedFaults) << "a status still fits with the cap full";
  EXPECT_EQ(status["max_armed_faults"], kMaxArmedFaults);
  EXPECT_EQ(status["fail_faults"], kMaxArmedFaults);
  EXPECT_EQ(status["faults"].size(), 256u) << "the oldest are listed";

  ASSERT_EQ(f.Control(R"({"command": "clear"})"), 0);
  EXPECT_EQ(f.Control(fail), 0) << "clear frees the room";
  // The one fault is the one just armed; clear left nothing of the earlier ones.
  EXPECT_EQ(f.Status()["armed_faults"], 1);
}

TEST(ControlLimits, AFaultForManyModulesIsArmedWhollyOrNotAtAll) {
  Fixture f;
  // The demo layout has 6 NKM7s: fill the cap but for 5 places.
  const std::string fail = R"({"command": "fail", "operation": "config", "code": -12})";
  // Adding 5 to i, not taking it from the cap, keeps the unsigned comparison from wrapping. The
  // loop arms the cap less 5.
  for (std::size_t i = 0; i + 5 < kMaxArmedFaults; ++i) ASSERT_EQ(f.Control(fail), 0);
  json answer;
  // With no crate or slot named, the fault is for all 6 modules and needs 6 places where 5 are
  // free. It must be refused before the first module is touched.
  EXPECT_EQ(f.Control(R"({"command": "drop_word", "after": 10})", &answer),
            wire::status::kNoResources)
      << answer.dump();
  EXPECT_EQ(f.ArmedStreamFaults(), 0u) << "not armed on some of them";
  // Limited to a crate with two NKM7s, a stream fault needs 2 of the 5 free places and is taken,
  // so the refusal above used up none of them.
  ASSERT_EQ(f.Control(R"({"command": "corrupt_word", "crate": "NKM-0002"})", &answer), 0);
  EXPECT_EQ(answer["modules"], 2);
  EXPECT_EQ(f.ArmedStreamFaults(), 2u);
}

TEST(ControlLimits, FailFaultsFireInTheOrderTheyWereArmed) {
  // Faults for everywhere, a crate and a slot are kept apart; the oldest
  // that matches a call fires first.
  Fixture f;
  // The faults are armed from narrow to wide and back: slot, everywhere, crate. If the narrowest
  // or the widest match won instead of the oldest, the calls below would give other codes. Each
  // count is 1, so a fault is used up by the first call it answers.
  ASSERT_EQ(f.Control(R"({"command": "fail", "operation": "read_port", "code": -31, "count": 1,
                          "crate": "NKM-0001", "slot": 3})"),
            0);
  ASSERT_EQ(f.Control(R"({"command": "fail", "operation": "read_port", "code": -32, "count": 1})"),
            0);
  ASSERT_EQ(f.Control(R"({"command": "fail", "operation": "read_port", "code": -33, "count": 1,
                          "crate": "NKM-0001"})"),
            0);
  ASSERT_EQ(f.Control(R"({"command": "fail", "operation": "config", "code": -34, "count": 1,
                          "crate": "NKM-0001", "slot": 3})"),
            0);
  // Slot 4 is outside the reach of -31, which leaves -32 and -33; -32 is older, fires and is
  // spent.
  EXPECT_EQ(f.simulation.TakeFailure(Operation::kReadPort, "NKM-0001", 4, 1), -32);
  // All that remain for reading the port match slot 3 here, -31 and -33, and the older one fires.
  EXPECT_EQ(f.simulation.TakeFailure(Operation::kReadPort, "NKM-0001", 3, 1), -31);
  // The fault for everywhere is already spent and the others name NKM-0001, so another crate has
  // nothing left to meet.
  EXPECT_EQ(f.simulation.TakeFailure(Operation::kReadPort, "NKM-0002", 1, 1), std::nullopt);
  EXPECT_EQ(f.simulation.TakeFailure(Operation::kReadPort, "NKM-0001", 3, 1), -33);
  EXPECT_EQ(f.simulation.TakeFailure(Operation::kReadPort, "NKM-0001", 3, 1), std::nullopt);
  // Listing crates concerns no crate or slot, so it passes an empty serial and slot 0. The only
  // fault left is for another operation.
  EXPECT_EQ(f.simulation.TakeFailure(Operation::kListCrates, "", 0, 1), std::nullopt);
  // The config fault was armed last and has stayed through all the port reads, because a fault
  // answers only its own operation.
  EXPECT_EQ(f.simulation.TakeFailure(Operation::kConfig, "NKM-0001", 3, 1), -34);
  // A fault whose count is used up leaves the list instead of staying with 0 remaining.
  EXPECT_TRUE(f.Status()["faults"].empty());
}

}  // namespace
}  // namespace nkm::server
