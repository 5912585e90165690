// nkm-stream-reader: opens an NKM7 on a running server, streams at a rate for a
// while and only reads the socket, checking each word's counter; prints words/s
// and the counter breaks. For measuring the server's own cost per stream.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <exception>

#include "ctl/wire_client.h"
#include "nkm/wire/crate_facts.h"
#include "nkm/wire/le.h"
#include "nkm/wire/stream_word.h"

// The try block spans the whole of main, so a standard exception thrown anywhere in it ends as one
// line on stderr and exit code 1.
int main(int argc, char** argv) try {
  CLI::App app{"nkm-stream-reader: stream from a running nkm-crate-server and count the words"};
  uint16_t port = nkm::wire::kDefaultServerPort;
  double rate = 20000000;
  double seconds = 10;
  std::string crate = "NKM-0001";
  int slot = 3;
  app.add_option("--port", port, "server port")->capture_default_str();
  app.add_option("--rate", rate, "stream rate in words/s")->capture_default_str();
  app.add_option("--seconds", seconds, "how long to stream")->capture_default_str();
  app.add_option("--crate", crate, "crate serial")->capture_default_str();
  app.add_option("--slot", slot, "NKM7 slot")->capture_default_str();
  // On a bad option or --help this macro returns from main itself, before anything connects.
  CLI11_PARSE(app, argc, argv);

  using namespace nkm::wire;
  using nkm::ctl::ReceivedFrame;
  using nkm::ctl::WireClient;
  WireClient client;
  std::string error;
  if (!client.ConnectAs(ClientRole::kModuleClient, "127.0.0.1", port, 3000, error)) {
    std::fprintf(stderr, "nkm-stream-reader: %s\n", error.c_str());
    return 1;
  }
  ModuleOpenRequest open;
  std::copy(crate.begin(), crate.end(), open.serial.begin());
  open.slot = static_cast<uint8_t>(slot);
  ReceivedFrame reply;
  // The || chain runs open, configure, start and stops at the first step that fails. An open
  // status of -10 passes and -11 does not; the configure status must be exactly 0. All three share
  // reply, so a status has to be read before the next request reuses it.
  if (!client.Request(MessageType::kModuleOpen, open, reply, 3000) || ReplyStatus(reply) < -10 ||
      !client.Request(MessageType::kConfig, ConfigRequest{rate, 0, 0}, reply, 3000) ||
      ReplyStatus(reply) != 0 ||
      !client.Request(MessageType::kStreamStart, EmptyRequest{}, reply, 3000)) {
    std::fprintf(stderr, "nkm-stream-reader: cannot start the stream\n");
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + std::chrono::duration<double>(seconds);
  uint64_t words = 0;
  uint64_t breaks = 0;
  uint32_t expected = 0;
  ReceivedFrame frame;
  // The deadline is looked at only between frames, so a slow read can carry the run past it. A
  // read other than kOk ends the loop early, and the figures so far are still printed.
  while (std::chrono::steady_clock::now() < until &&
         client.ReadFrame(frame, 3000) == WireClient::ReadStatus::kOk) {
    StreamBlockView block;
    if (frame.header.type != MessageType::kStreamBlock ||
        !DecodeStreamBlock(frame.payload, block)) {
      continue;
    }
    for (uint32_t i = 0; i < block.count; ++i) {
      // The expectation follows the counter just seen, so a gap counts once: 0, 1, 5, 6 gives one
      // break, at 5. The mask makes the largest counter wrap to 0 without a break. A stream that
      // does not begin at 0 breaks on its first word.
      const uint32_t counter = LoadLe32(block.marks + 4 * std::size_t{i}) & kMarkCounterMask;
      breaks += counter != expected;
      expected = (counter + 1) & kMarkCounterMask;
    }
    words += block.count;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%.0f words/s over %.2f s, %llu counter breaks\n",
              static_cast<double>(words) / elapsed, elapsed,
              static_cast<unsigned long long>(breaks));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "nkm-stream-reader: %s\n", e.what());
  return 1;
}
