/*
 * Starts two crate server processes on first use and opens modules on them for the benchmarks.
 * OpenModule takes its port from ServerPort, so the first module opened also starts both servers,
 * whichever pacing it asks for.
 */
#include "bench_module.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nkmapi.h"
#include "server_process.h"

namespace nkm::bench {

uint16_t ServerPort(Pacing pacing) {
  const auto started = [](std::vector<std::string> arguments) {
    auto server = std::make_unique<test::ServerProcess>(std::move(arguments));
    server->Start();
    return server;
  };
  static const auto at_rate = started({});
  static const auto unthrottled = started({"--unthrottled"});
  const test::ServerProcess& server = pacing == Pacing::kAtRate ? *at_rate : *unthrottled;
  if (server.port() == 0) std::fprintf(stderr, "%s\n", server.error().c_str());
  return server.port();
}

bool OpenModule(TModuleRecord& module, Pacing pacing, int32_t slot) {
  NKM7_Init(&module);
  const int32_t opened =
      NKM7_Open(&module, NKM_DEFAULT_SERVER_ADDRESS, ServerPort(pacing), kCrate, slot);
  // Busy counts as opened: an earlier benchmark's connection may not be taken down yet on the
  // server.
  if (opened != NKM7_OK && opened != NKM7_ERR_MODULE_BUSY) {
    std::fprintf(stderr, "NKM7_Open: %s\n", NKM7_ResultName(opened));
    return false;
  }
  return true;
}

}  // namespace nkm::bench
