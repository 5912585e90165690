// nkm-stream-reader: opens an NKM7 on a running server, streams at a rate for a
// while and only reads the socket, checking each word's counter; prints words/s,
// the counter breaks and the words they skipped. For measuring the server's own
// cost per stream, and, with --unread N, what a reader keeps beside N streams
// of the same module that are never read.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "ctl/wire_client.h"
#include "nkm/wire/crate_facts.h"
#include "nkm/wire/le.h"
#include "nkm/wire/messages.h"
#include "nkm/wire/stream_word.h"

int main(int argc, char** argv) try {
  CLI::App app{"nkm-stream-reader: stream from a running nkm-crate-server and count the words"};
  uint16_t port = nkm::wire::kDefaultServerPort;
  double rate = 20000000;
  double seconds = 10;
  std::string crate = "NKM-0001";
  int slot = 3;
  int unread = 0;
  double unread_rate = 20000000;
  app.add_option("--port", port, "server port")->capture_default_str();
  app.add_option("--rate", rate, "stream rate in words/s")->capture_default_str();
  app.add_option("--seconds", seconds, "how long to stream")->capture_default_str();
  app.add_option("--crate", crate, "crate serial")->capture_default_str();
  app.add_option("--slot", slot, "NKM7 slot")->capture_default_str();
  app.add_option("--unread", unread, "streams started beside, on connections never read")
      ->check(CLI::Range(0, 4000))
      ->capture_default_str();
  app.add_option("--unread-rate", unread_rate, "their rate in words/s")->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  using namespace nkm::wire;
  using nkm::ctl::ReceivedFrame;
  using nkm::ctl::WireClient;
  ModuleOpenRequest open;
  std::copy(crate.begin(), crate.end(), open.serial.begin());
  open.slot = static_cast<uint8_t>(slot);
  // A module held by another client answers "busy" to the next, and streams
  // for it all the same.
  const auto start_stream = [&](WireClient& client, double at_rate) {
    std::string error;
    ReceivedFrame reply;
    if (!client.ConnectAs(ClientRole::kModuleClient, "127.0.0.1", port, 3000, error)) {
      std::fprintf(stderr, "nkm-stream-reader: %s\n", error.c_str());
      return false;
    }
    if (!client.Request(MessageType::kModuleOpen, open, reply, 3000) || ReplyStatus(reply) < -10 ||
        !client.Request(MessageType::kConfig, ConfigRequest{at_rate, 0, 0}, reply, 3000) ||
        ReplyStatus(reply) != 0 ||
        !client.Request(MessageType::kStreamStart, EmptyRequest{}, reply, 3000)) {
      std::fprintf(stderr, "nkm-stream-reader: cannot start the stream\n");
      return false;
    }
    return true;
  };
  WireClient client;
  if (!start_stream(client, rate)) return 1;
  // The others start on a thread of their own while this one reads, as a
  // client that keeps up does from its first block on.
  std::vector<std::unique_ptr<WireClient>> others;
  std::atomic<bool> others_started{true};
  std::thread starting([&] {
    for (int i = 0; i < unread; ++i) {
      others.push_back(std::make_unique<WireClient>());
      if (!start_stream(*others.back(), unread_rate)) {
        others_started = false;
        return;
      }
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + std::chrono::duration<double>(seconds);
  uint64_t words = 0;
  uint64_t breaks = 0;
  uint64_t skipped = 0;
  uint32_t expected = 0;
  ReceivedFrame frame;
  // Then the stream is stopped and read to its end (the blocks queued before
  // the stop's reply), so that the server's line of its totals ("stream
  // stopped after G words, D dropped") and the words read here add up.
  constexpr uint32_t kStopId = 0x5709;
  bool stopping = false;
  while (client.ReadFrame(frame, 3000) == WireClient::ReadStatus::kOk) {
    if (!stopping && std::chrono::steady_clock::now() >= until) {
      stopping = true;
      if (!client.SendBytes(MakeFrame(MessageType::kStreamStop, kStopId, EmptyRequest{}))) break;
    }
    if (stopping && frame.header.request_id == kStopId) break;
    StreamBlockView block;
    if (frame.header.type != MessageType::kStreamBlock ||
        !DecodeStreamBlock(frame.payload, block)) {
      continue;
    }
    for (uint32_t i = 0; i < block.count; ++i) {
      const uint32_t counter = LoadLe32(block.marks + 4 * std::size_t{i}) & kMarkCounterMask;
      breaks += counter != expected;
      skipped += (counter - expected) & kMarkCounterMask;
      expected = (counter + 1) & kMarkCounterMask;
    }
    words += block.count;
  }
  starting.join();
  if (!others_started) return 1;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%.0f words/s over %.2f s, %llu words, %llu counter breaks, %llu words skipped\n",
              static_cast<double>(words) / elapsed, elapsed, static_cast<unsigned long long>(words),
              static_cast<unsigned long long>(breaks), static_cast<unsigned long long>(skipped));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "nkm-stream-reader: %s\n", e.what());
  return 1;
}
