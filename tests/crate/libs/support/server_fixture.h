// A test with its own server process; NKM_Init then points at it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"

namespace nkm::libs_test {

using test::ServerProcess;
using test::UnusedPort;

class ServerTest : public ::testing::Test {
 protected:
  // When called again, the new process object is built before the old one is destroyed.
  void StartServer(const std::vector<std::string>& arguments = {}) {
    server_ = std::make_unique<ServerProcess>(arguments);
    // A failed assertion returns only from this function; since SetUp calls it last, GoogleTest
    // then skips the test body.
    ASSERT_TRUE(server_->Start()) << server_->error();
    server_->ExportPort();
  }
  void SetUp() override {
    ::unsetenv("NKM_SERVER_ADDRESS");
    ::unsetenv("NKM_TIMEOUT_MS");
    StartServer();
  }
  void TearDown() override { ::unsetenv("NKM_SERVER_PORT"); }

  uint16_t port() const { return server_->port(); }
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace nkm::libs_test
