// The server's request handling on arbitrary bytes: two client sessions of one
// simulated crate system with the demo layout, fed in chunks. Each chunk is a
// record [u8 which session][u16 little-endian length][bytes]; a session with a
// running stream produces after every chunk. Every frame the server answers
// with is checked for well-formedness.
// The standard library's configuration first: Asio picks its allocator from
// it, and every file must pick the same one.
#include <cstddef>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "checking_output.h"
#include "shared_io.h"
#include "sim/layout.h"
#include "sim/session.h"
#include "sim/simulation.h"

namespace {

using namespace nkm;

struct Client {
  fuzz::CheckingOutput output;
  std::unique_ptr<server::Session> session;
};

}  // namespace

namespace {

void RunInput(const uint8_t* data, std::size_t size) {
  static const server::Layout layout = server::DemoLayout();
  server::SilentLog log;
  server::Simulation simulation(fuzz::SharedIo(), layout, log, false);

  std::array<Client, 2> clients;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i].session = std::make_unique<server::Session>(
        simulation, clients[i].output, i + 1, "127.0.0.1:" + std::to_string(i + 1), true);
  }

  std::span<const uint8_t> input(data, size);
  auto later = server::Stream::Clock::now();
  while (!input.empty()) {
    Client& client = clients[input[0] & 1u];
    std::size_t length = input.size() - 1;
    std::size_t skip = 1;
    if (input.size() >= 3) {
      length = std::min<std::size_t>(input[1] | (input[2] << 8), input.size() - 3);
      skip = 3;
    }
    client.session->Feed(input.subspan(skip, length));
    input = input.subspan(skip + length);
    fuzz::PollSharedIo();

    later += std::chrono::milliseconds(5);
    for (Client& each : clients) {
      if (!each.output.closed() && each.session->stream().running()) {
        each.session->stream().Produce(later, each.output);
      }
    }
  }
  for (Client& client : clients) client.session.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  RunInput(data, size);
  fuzz::PollSharedIo();
  return 0;
}
