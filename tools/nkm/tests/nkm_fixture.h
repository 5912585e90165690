// A crate server for nkm to talk to, and the ways the tests reach it: nkm's
// environment pointing at it, and nkm-crate-ctl for its faults.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nkm7api.h"
#include "nkm_process.h"
#include "server_process.h"

namespace nkm::tool::test {

// One crate, "ONE-NKM7", with a module of another type in slot 2 and one NKM7
// in slot 5 whose port and stream words count up from 0: the case where nkm
// needs no CRATE and no SLOT.
constexpr const char* kOneModuleLayout = R"({"crates": [{"serial": "ONE-NKM7", "slots": [
  {"slot": 2, "code": "0x0101"},
  {"slot": 5, "port": {"pattern": "counter", "start": 0, "step": 1}}]}]})";

// A command line: the words a test's commands share, then its own.
inline std::vector<std::string> Joined(std::vector<std::string> first,
                                       const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

class NkmTest : public ::testing::Test {
 protected:
  // The server with that layout, or with the demo layout for an empty one.
  void StartServer(const std::string& layout = kOneModuleLayout);
  std::vector<std::string> Environment() const;
  NkmRun Nkm(const std::vector<std::string>& arguments, int timeout_ms = 30000) const {
    return RunNkm(arguments, Environment(), timeout_ms);
  }
  // nkm-crate-ctl on that server; the test fails when it refuses.
  void Control(std::vector<std::string> arguments) const;
  // The same, for a command whose reply the test reads: the reply as JSON.
  nlohmann::json ControlReply(std::vector<std::string> arguments) const;
  // An external mark of that kind ("start" or "second") at ONE-NKM7 slot 5,
  // made again until the server counts it, since the module counts it only
  // once the nkm under test has set that source: false when it never does.
  bool ExternalMarkCounted(const std::string& kind) const;
  // Waits until a client streams: a mark the server counts then falls on a
  // stream word, where one counted before the stream starts falls on none.
  bool SomeoneStreams() const;

  std::unique_ptr<nkm::test::ServerProcess> server_;
  std::string layout_path_;

  void TearDown() override;
};

// The summary --json printed, or a test failure and null.
nlohmann::json JsonOf(const std::string& text);

}  // namespace nkm::tool::test
