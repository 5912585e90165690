// The server's layout file loader on arbitrary text: it must answer a layout or
// an error and never throw; a layout it accepts must hold what the server
// relies on (1 to 256 crates with unique serials of 1 to 16 characters) and
// must build a simulation.
// The standard library's configuration first: Asio picks its allocator from
// it, and every file must pick the same one.
#include <cstddef>

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "shared_io.h"
#include "sim/layout.h"
#include "sim/simulation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace nkm;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const server::LayoutResult result = server::ParseLayout(text);
  if (!result.ok) {
    if (result.error.empty()) std::abort();
    return 0;
  }
  const auto& crates = result.layout.crates;
  if (crates.empty() || crates.size() > wire::kMaxListedCrates) std::abort();
  std::set<std::string> serials;
  for (const server::CrateSetup& crate : crates) {
    if (crate.serial.empty() || crate.serial.size() > wire::kSerialLength) std::abort();
    if (!serials.insert(crate.serial).second) std::abort();
  }
  server::SilentLog log;
  { server::Simulation simulation(fuzz::SharedIo(), result.layout, log, false); }
  fuzz::PollSharedIo();
  return 0;
}
