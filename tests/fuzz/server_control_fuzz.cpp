// The server's control requests on arbitrary text, against a simulation in
// which one client holds an NKM7 with its stream running and a second waits
// to open it: whatever the text, the control answer is a JSON object within
// the reply's limit, and the module client goes on working afterwards.
// The standard library's configuration first: Asio picks its allocator from
// it, and every file must pick the same one.
#include <cstddef>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "checking_output.h"
#include "shared_io.h"
#include "sim/layout.h"
#include "sim/session.h"
#include "sim/simulation.h"

namespace {

using namespace nkm;

std::vector<uint8_t> ModuleClientOpening() {
  std::vector<uint8_t> bytes;
  wire::HelloRequest hello;
  hello.role = wire::ClientRole::kModuleClient;
  wire::AppendFrame(wire::MessageType::kHello, 1, hello, bytes);
  wire::ModuleOpenRequest open;
  const std::string serial = "NKM-0001";
  std::copy(serial.begin(), serial.end(), open.serial.begin());
  open.slot = 3;
  wire::AppendFrame(wire::MessageType::kModuleOpen, 2, open, bytes);
  wire::AppendFrame(wire::MessageType::kStreamStart, 3, wire::EmptyRequest{}, bytes);
  return bytes;
}

std::vector<uint8_t> ModuleRequests(uint32_t first_id) {
  std::vector<uint8_t> bytes;
  wire::AppendFrame(wire::MessageType::kReadPort, first_id, wire::EmptyRequest{}, bytes);
  wire::AppendFrame(wire::MessageType::kMakeStartMark, first_id + 1, wire::EmptyRequest{}, bytes);
  wire::AppendFrame(wire::MessageType::kStreamStop, first_id + 2, wire::EmptyRequest{}, bytes);
  wire::AppendFrame(wire::MessageType::kModuleClose, first_id + 3, wire::EmptyRequest{}, bytes);
  return bytes;
}

}  // namespace

namespace {

void RunInput(const uint8_t* data, std::size_t size) {
  static const server::Layout layout = server::DemoLayout();
  static const std::vector<uint8_t> opening = ModuleClientOpening();
  static const std::vector<uint8_t> requests = ModuleRequests(4);

  server::SilentLog log;
  server::Simulation simulation(fuzz::SharedIo(), layout, log, false);
  fuzz::CheckingOutput holder_output;
  server::Session holder(simulation, holder_output, 1, "127.0.0.1:1", true);
  holder.Feed(opening);
  if (holder_output.closed() || !holder.stream().running()) std::abort();

  const std::string text(reinterpret_cast<const char*>(data), size);
  const wire::ControlReply reply = simulation.Control(text, 99);
  if (reply.status > 0 || reply.json.size() > wire::kMaxControlText) std::abort();
  const nlohmann::json answer = nlohmann::json::parse(reply.json, nullptr, false);
  if (!answer.is_object()) std::abort();

  const auto later = server::Stream::Clock::now() + std::chrono::milliseconds(20);
  if (!holder_output.closed()) {
    holder.stream().Produce(later, holder_output);
    holder.Feed(requests);
  }
  fuzz::CheckingOutput second_output;
  server::Session second(simulation, second_output, 2, "127.0.0.1:2", true);
  second.Feed(opening);
  second.stream().Produce(later, second_output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  RunInput(data, size);
  fuzz::PollSharedIo();
  return 0;
}
