// The shared server process with this suite's checks: started at once, a
// server that does not start fails the test, and so does one that does not
// exit cleanly on SIGTERM when the test ends with it still running.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "ctl/wire_client.h"
#include "server_process.h"

namespace nkm::test {

class CheckedServer : public ServerProcess {
 public:
  explicit CheckedServer(std::vector<std::string> arguments = {},
                         std::vector<std::string> launcher = {})
      : ServerProcess(std::move(arguments), std::move(launcher)) {
    if (!Start()) ADD_FAILURE() << error() << ", log: " << Log();
  }
  ~CheckedServer() {
    if (!running()) return;
    const int status = Stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the server did not exit cleanly on SIGTERM (status " << status << "), log:\n"
        << Log();
  }
  CheckedServer(const CheckedServer&) = delete;
  CheckedServer& operator=(const CheckedServer&) = delete;

  // A client connected and past Hello in that role; fails the test if not.
  void Connect(ctl::WireClient& client, wire::ClientRole role) const {
    std::string error;
    ASSERT_TRUE(client.ConnectAs(role, "127.0.0.1", port(), 5000, error)) << error;
  }
};

}  // namespace nkm::test
