/*
 * Runs a test's crate server as a process of its own and reaches it by its port: Environment hands
 * address and port to nkm, while Control and ControlReply run nkm-crate-ctl against it.
 * StartServer comes first, since both of these read the port from server_. The two waiting methods
 * ask through ControlReply again and again until the answer fits or 20 seconds are over.
 */
#include "nkm_fixture.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace nkm::tool::test {

void NkmTest::StartServer(const std::string& layout) {
  std::vector<std::string> arguments;
  if (!layout.empty()) {
    layout_path_ = TempPath("layout.json");
    // The unnamed stream is closed at the end of this statement, so the layout is whole on disk
    // before the server is given its path.
    std::ofstream(layout_path_) << layout;
    arguments = {"--config", layout_path_};
  }
  server_ = std::make_unique<nkm::test::ServerProcess>(arguments);
  ASSERT_TRUE(server_->Start()) << server_->error();
}

void NkmTest::TearDown() {
  // The server goes before the layout file it was started with.
  server_.reset();
  if (!layout_path_.empty()) std::remove(layout_path_.c_str());
}

std::vector<std::string> NkmTest::Environment() const {
  return {"NKM_SERVER_ADDRESS=127.0.0.1",
          "NKM_SERVER_PORT=" + std::to_string(server_ ? server_->port() : 0)};
}

void NkmTest::Control(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {nkm::test::ProgramPath("nkm-crate-ctl"), "--port",
                                       std::to_string(server_->port())});
  std::string output;
  ASSERT_EQ(nkm::test::RunProgram(arguments, output), 0) << output;
}

nlohmann::json NkmTest::ControlReply(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {nkm::test::ProgramPath("nkm-crate-ctl"), "--port",
                                       std::to_string(server_->port())});
  std::string output;
  EXPECT_EQ(nkm::test::RunProgram(arguments, output), 0) << output;
  return JsonOf(output);
}

bool NkmTest::ExternalMarkCounted(const std::string& kind) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    // Each try makes one more mark, so several may have been made by the time one is counted.
    if (ControlReply({"mark", kind, "--crate", "ONE-NKM7", "--slot", "5"})["counted"] == 1)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool NkmTest::SomeoneStreams() const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    const nlohmann::json status = ControlReply({"status"});
    for (const nlohmann::json& client : status.value("clients", nlohmann::json::array())) {
      if (client.value("streaming", false)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

nlohmann::json JsonOf(const std::string& text) {
  // The false turns parse exceptions off: bad text comes back as a discarded value, so the failure
  // can show the text itself.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << "not JSON: " << text;
  return json.is_discarded() ? nlohmann::json() : json;
}

}  // namespace nkm::tool::test
