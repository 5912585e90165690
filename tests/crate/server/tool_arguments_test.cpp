// The real nkm-crate-ctl and nkm-crate-server on bad arguments: each ends on
// its own with an error status and a message on stderr, never a signal, and a
// refused control command leaves the server as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "control_connection.h"
#include "protocol_helpers.h"

// Starts the two command line programs as child processes, with their output caught in files, and
// judges each run by its wait status and stderr text. RunTool spawns and waits; ExpectRefused adds
// the checks for a proper refusal, and the tests feed it tables of argument lists. Runs that
// should succeed, or end with one particular exit status, go through RunTool directly and are
// compared there.
extern char** environ;

namespace nkm::test {
namespace {

using json = nlohmann::json;

struct Outcome {
  int wait_status = -1;  // as waitpid gives it; -1 when it had to be killed
  std::string out;
  std::string err;
};

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program with stdout and stderr apart; a program still running after
// 10 s is killed and gets wait_status -1.
Outcome RunTool(const std::vector<std::string>& arguments) {
  // Named by process, since ctest runs the cases of this suite side by side.
  const std::string stem = ::testing::TempDir() + "tool-" + std::to_string(::getpid());
  const std::string out_path = stem + "-out.txt";
  const std::string err_path = stem + "-err.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Files take the output without a reader, while a pipe that nobody drains during the wait below
  // could fill and block the child.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  Outcome outcome;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << arguments[0];
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  // With WNOHANG waitpid returns 0 as long as the child runs, so the deadline is looked at about
  // every 5 ms.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The blocking waitpid above reaps the child and stores the SIGKILL status; -1 replaces it,
      // so that a time-out is not mistaken for a program that died of a signal by itself.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.wait_status = status;
  outcome.out = ReadAll(out_path);
  outcome.err = ReadAll(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return outcome;
}

std::string Describe(const std::vector<std::string>& arguments, const Outcome& outcome) {
  std::string text;
  for (const std::string& a : arguments) text += " '" + a + "'";
  return text + "\n  status " + std::to_string(outcome.wait_status) + ", stdout: " + outcome.out +
         "\n  stderr: " + outcome.err;
}

// An error status of the program's own, with its message on stderr.
void ExpectRefused(const std::vector<std::string>& arguments) {
  const Outcome outcome = RunTool(arguments);
  const std::string what = Describe(arguments, outcome);
  // This comes first because -1 is no status the W macros can take apart. ASSERT leaves only this
  // function, so the calling loop goes on to its next case.
  ASSERT_NE(outcome.wait_status, -1) << "did not end:" << what;
  EXPECT_FALSE(WIFSIGNALED(outcome.wait_status)) << "killed by a signal:" << what;
  ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << what;
  EXPECT_NE(WEXITSTATUS(outcome.wait_status), 0) << what;
  EXPECT_NE(outcome.err.find_first_not_of(" \n"), std::string::npos) << "no message:" << what;
  // The GNU C++ runtime prints this for an uncaught exception, which would otherwise pass for a
  // message of the program's own.
  EXPECT_EQ(outcome.err.find("terminate called"), std::string::npos) << what;
}

TEST(ToolArguments, TheControlCommandRefusesEveryBadArgumentWithAMessage) {
  CheckedServer server;
  const std::string ctl = ProgramPath("nkm-crate-ctl");
  const std::string port = std::to_string(server.port());
  // Several numbers change if they are cut to a narrower type: 4294967271 is 2^32 - 25 and becomes
  // -25 in 32 bits, 4294967296 is 2^32 and becomes 0, and -2147483649 lies one below the smallest
  // int32_t. 281474976710657 is 2^48 + 1. The bytes 0xFF and 0xFE occur in no UTF-8 text and 0xC3
  // needs a continuation byte after it; nlohmann's dump throws on such strings by default.
  const std::vector<std::vector<std::string>> cases = {
      {"fail", "read_port", "-25", "--crate", "\xff\xfe"},
      {"hold", "--crate", "NKM-\xc3"},
      {"send", "{\"command\": \"hold\", \"crate\": \"\xff\"}"},
      {"send", "{not json"},
      {"send", "[1, 2]"},
      {"fail", "read_port", "18446744073709551615"},
      {"fail", "read_port", "-18446744073709551615"},
      {"fail", "read_port", "4294967271"},
      {"fail", "read_port", "-2147483649"},
      {"fail", "read_port", "25"},
      {"fail", "read_port", "0"},
      {"fail", "read_port", "-2x"},
      {"fail", "read_port", "-25", "--count", "0"},
      {"fail", "read_port", "-25", "--count", "-1"},
      {"fail", "read_port", "-25", "--count", "4294967296"},
      {"fail", "read_port", "-25", "--count", "many"},
      {"fail", "reboot", "-25"},
      {"fail", "", "-25"},
      {"fail", "read_port"},
      {"fail"},
      {"fail", "read_port", "-25", "--crate"},
      {"fail", "read_port", "-25", "--crate", ""},
      {"fail", "read_port", "-25", "--crate", "NKM-0001-AND-MORE"},
      {"fail", "read_port", "-25", "--crate", "NKM-9999"},
      {"fail", "read_port", "-25", "--crate", "NKM-0001", "--slot", "0"},
      {"fail", "read_port", "-25", "--crate", "NKM-0001", "--slot", "17"},
      {"fail", "read_port", "-25", "--crate", "NKM-0001", "--slot", "-1"},
      {"fail", "read_port", "-25", "--crate", "NKM-0001", "--slot", "three"},
      {"fail", "read_port", "-25", "--crate", "NKM-0001", "--slot"},
      {"fail", "read_port", "-25", "--slot", "3"},
      {"drop-word", "--after", "-1"},
      {"drop-word", "--after", "281474976710657"},
      {"drop-word", "--after", "18446744073709551616"},
      {"corrupt-word", "--after", "1.5"},
      {"corrupt-word", "--crate", "NKM-0001", "--slot", "1"},
      {"stall", "0"},
      {"stall", "600001"},
      {"stall", "4294967296"},
      {"stall", "-5"},
      {"stall"},
      {"mark", "middle"},
      {"mark"},
      {"hold", "--crate", "NKM-0001", "--slot", "16"},
      {"explode"},
      {},
      {"status", "extra"},
      {"--timeout", "0", "status"},
      {"--timeout", "-1", "status"},
      {"--timeout", "99999999999", "status"},
  };
  for (const auto& args : cases) {
    // The running server's port goes in front, so no case is refused merely for want of a server.
    std::vector<std::string> argv = {ctl, "--port", port};
    argv.insert(argv.end(), args.begin(), args.end());
    ExpectRefused(argv);
  }
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {ctl, "--port", "0", "status"},
           {ctl, "--port", "65536", "status"},
           {ctl, "--port", "-1", "status"},
           {ctl, "--port", "\xff", "status"},
           {ctl, "--address", "999.0.0.1", "--port", port, "status"},
           {ctl, "--address", "\xff", "--port", port, "status"},
       }) {
    ExpectRefused(argv);
  }

  // The server the libraries would reach, from their variables; a bad one
  // stops the request unless an option stands in for it.
  struct EnvironmentCase {
    const char* address;  // nullptr: unset
    std::string server_port;
    std::vector<std::string> options;
    int exit_code;
    const char* named;  // in the message, or nullptr
  };
  // 99999 is above 65535, the largest port. The last two rows each have a bad variable and the
  // option that replaces it, and succeed.
  const std::vector<EnvironmentCase> environments = {
      {nullptr, "99999", {}, 2, "NKM_SERVER_PORT"},
      {"[localhost]", port, {}, 2, "NKM_SERVER_ADDRESS"},
      {"127.0.0.1", port, {}, 0, nullptr},
      {"localhost", port, {}, 0, nullptr},
      {"[localhost]", port, {"--address", "localhost"}, 0, nullptr},
      {"127.0.0.1", "99999", {"--port", port}, 0, nullptr},
  };
  for (const EnvironmentCase& c : environments) {
    // RunTool hands the child the current environment, so the variables are set before it and
    // removed straight after, where later runs no longer see them.
    if (c.address != nullptr) ::setenv("NKM_SERVER_ADDRESS", c.address, 1);
    ::setenv("NKM_SERVER_PORT", c.server_port.c_str(), 1);
    std::vector<std::string> argv = {ctl};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back("status");
    const Outcome outcome = RunTool(argv);
    ::unsetenv("NKM_SERVER_ADDRESS");
    ::unsetenv("NKM_SERVER_PORT");
    const std::string what = std::string(c.address ? c.address : "-") + " " + c.server_port;
    // On Linux the exit status is the second byte of the wait status: 2 gives 512. Comparing the
    // whole value also demands a zero low byte, that is, an end without a signal.
    EXPECT_EQ(outcome.wait_status, c.exit_code << 8) << what << ": " << Describe(argv, outcome);
    if (c.named != nullptr) {
      EXPECT_NE(outcome.err.find(c.named), std::string::npos)
          << "the message names the variable: " << outcome.err;
    }
  }

  // Every refusal above left the server as it was.
  const Outcome status = RunTool({ctl, "--port", port, "status"});
  ASSERT_EQ(status.wait_status, 0) << Describe({"status"}, status);
  const json state = json::parse(status.out);
  EXPECT_TRUE(state["faults"].empty()) << state["faults"].dump();
  for (const json& crate : state["crates"]) {
    for (const json& module : crate["nkm7"]) {
      // The module entries are checked besides the faults list, in every crate, because cases
      // above also ask for holds and for dropped or corrupted words.
      EXPECT_EQ(module["armed_stream_faults"], 0) << crate["serial"];
      EXPECT_EQ(module["held_by_another_client"], false) << crate["serial"];
    }
  }
}

TEST(ToolArguments, TheStatusWritesEachPeerAsTheStartUpLineWritesAnAddress) {
  const std::string ctl = ProgramPath("nkm-crate-ctl");
  for (const char* listen : {"127.0.0.1", "::1"}) {
    CheckedServer server({"--listen", listen});
    const Outcome status =
        RunTool({ctl, "--address", listen, "--port", std::to_string(server.port()), "status"});
    ASSERT_EQ(status.wait_status, 0) << Describe({"status"}, status);
    const json state = json::parse(status.out);
    // With no clients the loop below would check nothing and pass.
    ASSERT_FALSE(state["clients"].empty()) << status.out;
    // An IPv6 address has colons itself, so brackets set it off from the port, as in [::1]:5000.
    const std::string host = std::string(listen) == "::1" ? "[::1]" : listen;
    for (const json& client : state["clients"]) {
      const std::string peer = client["peer"];
      EXPECT_TRUE(peer.starts_with(host + ":")) << peer;
      // The port starts after the host and one colon: for [::1] that is position 6.
      EXPECT_GT(std::stoi(peer.substr(host.size() + 1)), 0) << peer;
    }
    EXPECT_NE(server.startup_line().find(host + ":" + std::to_string(server.port())),
              std::string::npos)
        << server.startup_line();
  }
}

TEST(ToolArguments, TheControlCommandWritesTheAddressItTriedAsTheStartUpLineDoes) {
  const std::string ctl = ProgramPath("nkm-crate-ctl");
  const std::string unused = std::to_string(UnusedPort());
  for (const auto& [address, written] : std::vector<std::pair<std::string, std::string>>{
           {"::1", "[::1]"}, {"[::1]", "[::1]"}, {"127.0.0.1", "127.0.0.1"}}) {
    const Outcome outcome = RunTool({ctl, "--address", address, "--port", unused, "status"});
    // Exit status 3 stands for no answer, apart from the 2 for a bad variable and the 1 for a
    // refusal by the server in the other tests.
    EXPECT_EQ(outcome.wait_status, 3 << 8) << Describe({"status"}, outcome);
    EXPECT_NE(outcome.err.find("no answer from " + written + ":" + unused + ": "),
              std::string::npos)
        << outcome.err;
  }
}

TEST(ToolArguments, TheControlCommandPrintsTheServersRefusalOfAFaultPastTheCap) {
  CheckedServer server;
  const std::string ctl = ProgramPath("nkm-crate-ctl");
  const std::string port = std::to_string(server.port());
  const std::string fail =
      json{{"command", "fail"}, {"operation", "read_port"}, {"code", -25}}.dump();
  ControlConnection control(server.port());
  int32_t status = 0;
  // The loop stops at the first nonzero status and keeps it, so the assertion below fails if a
  // refusal comes before the cap is reached.
  for (int i = 0; i < 4096 && status == 0; ++i) status = control.Send(fail);
  ASSERT_EQ(status, 0) << "the cap is 4096 armed faults";
  // This is fault number 4097, the first one past the cap.
  const Outcome refused = RunTool({ctl, "--port", port, "fail", "read_port", "-25"});
  EXPECT_EQ(refused.wait_status, 1 << 8) << Describe({"fail"}, refused);
  EXPECT_NE(refused.err.find("armed faults"), std::string::npos) << refused.err;
  EXPECT_TRUE(refused.out.empty()) << refused.out;
}

TEST(ToolArguments, TheServerRefusesEveryBadArgumentWithAMessage) {
  const std::string program = ProgramPath("nkm-crate-server");
  const std::string layout =
      ::testing::TempDir() + "bad-utf8-layout-" + std::to_string(::getpid()) + ".json";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before a server opens it. Apart from the two bytes in the serial it is well-formed
  // JSON.
  std::ofstream(layout) << "{\"crates\": [{\"serial\": \"\xff\xfe\"}]}";
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "\xff"},
      {"--port"},
      {"--listen", "999.0.0.1", "--port", "0"},
      {"--listen", "\xff\xfe", "--port", "0"},
      {"--listen", "0.0.0.0", "--port", "0"},
      {"--listen", "::", "--port", "0"},
      {"--allow", "10.0.0.0/8", "--port", "0"},
      {"--listen", "0.0.0.0", "--allow", "10.0.0.0/33", "--port", "0"},
      {"--listen", "0.0.0.0", "--allow", "10.0.0.1/8", "--port", "0"},
      {"--listen", "0.0.0.0", "--allow", "10.0.0.0/8,\xff", "--port", "0"},
      {"--listen", "0.0.0.0", "--allow", "", "--port", "0"},
      {"--listen", "0.0.0.0", "--allow", "--port", "0"},
      {"--listen", "0.0.0.0", "--allow", "::/0", "--port", "0"},
      {"--listen", "::", "--allow", "::10.0.0.2", "--port", "0"},
      {"--config", "/nonexistent/layout.json", "--port", "0"},
      {"--config", "\xff\xfe", "--port", "0"},
      {"--config", layout, "--port", "0"},
      {"--config"},
      {"--unthrottled=maybe", "--port", "0"},
      {"--max-stream-bytes", "262167", "--port", "0"},
      {"--max-stream-bytes", "-1", "--port", "0"},
      {"--max-stream-bytes", "512M", "--port", "0"},
      {"--explode"},
      {"extra"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // A server that accepted its arguments and went on serving would be killed by RunTool after 10
    // s, and the case would fail as not ended.
    ExpectRefused(argv);
  }
}

}  // namespace
}  // namespace nkm::test
