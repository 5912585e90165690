// The server's faults and streams as sequences: the input is read as a list
// of operations against one simulated crate system with the demo layout: arm
// a control or stream fault, open a module from one of two module clients,
// configure it, start, stop or close its stream, read its port, advance the
// clock so the running streams generate their words, fill a client's queue.
// Faults thus meet the streams they hit in any order and any combination.
// Every frame the server sends must be well formed; within one stream the
// check counters must rise; and while no corruption was asked for, every
// data word must carry its own time-mark word.
//
// Each operation is a byte (low five bits: what, top bit: which client) and
// its arguments, one byte each; the input or the 32nd operation ends the
// sequence (every crash found so far took fewer than ten; at 64 a second
// input in five was lost to the longer tail for no new edge). The status command is left to the
// control target: the whole system as JSON cost more than the rest of a sequence. The standard
// library's configuration first: Asio picks its allocator from it, and every file must pick the
// same one.
#include <cstddef>

#include <array>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "checking_output.h"
#include "nkm/wire/le.h"
#include "nkm/wire/stream_word.h"
#include "shared_io.h"
#include "sim/control_command.h"
#include "sim/layout.h"
#include "sim/session.h"
#include "sim/simulation.h"

namespace {

using namespace nkm;
using wire::MessageType;

class Input {
 public:
  explicit Input(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool empty() const { return bytes_.empty(); }
  uint8_t Byte() {
    if (bytes_.empty()) return 0;
    const uint8_t b = bytes_[0];
    bytes_ = bytes_.subspan(1);
    return b;
  }
  std::string Text(std::size_t length) {
    length = std::min(length, bytes_.size());
    std::string text(reinterpret_cast<const char*>(bytes_.data()), length);
    bytes_ = bytes_.subspan(length);
    return text;
  }

 private:
  std::span<const uint8_t> bytes_;
};

struct Place {
  const char* crate;
  uint8_t slot;
};
// The demo layout's NKM7s, then a slot with another module and a crate that
// does not exist.
constexpr std::array<Place, 8> kPlaces{{{"NKM-0001", 3},
                                        {"NKM-0001", 4},
                                        {"NKM-0001", 8},
                                        {"NKM-0002", 1},
                                        {"NKM-0002", 10},
                                        {"NKM-LONG-SERIAL1", 12},
                                        {"NKM-0001", 1},
                                        {"NKM-0009", 2}}};
// Rates the generator can keep up with in a fuzzing run, and two it refuses.
constexpr std::array<double, 8> kRates{1, 7, 1000, 1000, 4096, 200000, 0.5, -1};
// A stream stops producing past this many words: an input stays quick, and
// the counter never comes near wrapping, so its rise is plain to check.
constexpr uint64_t kMaxStreamWords = 16384;

// A module client's end: the frame checks, and the stream's words followed
// from its start.
class ModuleClientOutput : public fuzz::CheckingOutput {
 public:
  // `block` outlives the output: the next input's client fills the same
  // buffer, so a large block is not allocated, zeroed and unmapped anew for
  // every input.
  ModuleClientOutput(const bool& corruption_asked, std::vector<uint8_t>& block)
      : corruption_asked_(corruption_asked), block_buffer_(block) {}

  // The stream's clock starts with the stream, as the server's does, and only
  // the sequence moves it on.
  void StreamChanged() override {
    last_counter_.reset();
    next_position_ = 0;
    stream_start_ = server::Stream::Clock::now();
    stream_time_ = {};
  }
  server::Stream::Clock::time_point Pass(std::chrono::milliseconds time) {
    stream_time_ += time;
    return stream_start_ + stream_time_;
  }
  bool HasRoomForBlock(std::size_t bytes) override {
    return room_ && fuzz::CheckingOutput::HasRoomForBlock(bytes);
  }
  std::vector<uint8_t> TakeBlockBuffer() override { return std::move(block_buffer_); }
  void SendBlock(std::vector<uint8_t>&& frame) override {
    fuzz::CheckServerFrame(frame);
    wire::StreamBlockView view;
    if (!wire::DecodeStreamBlock(std::span(frame).subspan(wire::kHeaderSize), view)) std::abort();
    CheckWords(view);
    block_buffer_ = std::move(frame);
  }

  void ToggleRoom() { room_ = !room_; }

 private:
  // A check of every word, not code under test: left out of the coverage
  // tracing, which would cost more than the words' making. Inlined into a
  // traced caller it would be traced all the same.
  __attribute__((no_sanitize("coverage"), noinline)) void CheckWords(
      const wire::StreamBlockView& view) {
    // Positions only rise, and a block's words are consecutive from its own.
    if (view.first_word < next_position_) std::abort();
    next_position_ = view.first_word + view.count;
    for (uint32_t i = 0; i < view.count; ++i) {
      const uint32_t data = wire::LoadLe32(view.data + 4 * std::size_t{i});
      const uint32_t mark = wire::LoadLe32(view.marks + 4 * std::size_t{i});
      const uint32_t counter = mark & wire::kMarkCounterMask;
      if (last_counter_) {
        const uint32_t rise = (counter - *last_counter_) & wire::kMarkCounterMask;
        if (rise == 0 || rise >= wire::kCounterModulus / 2) std::abort();
      }
      last_counter_ = counter;
      if (counter != ((view.first_word + i) & wire::kMarkCounterMask)) std::abort();
      if (!corruption_asked_ && !wire::IsMarkWordOf(mark, data, counter)) std::abort();
    }
  }

  const bool& corruption_asked_;
  std::vector<uint8_t>& block_buffer_;
  bool room_ = true;
  std::optional<uint32_t> last_counter_;
  uint64_t next_position_ = 0;
  server::Stream::Clock::time_point stream_start_{};
  server::Stream::Clock::duration stream_time_{};
};

struct Client {
  std::vector<uint8_t>* block = nullptr;
  std::unique_ptr<ModuleClientOutput> output;
  std::unique_ptr<server::Session> session;
  uint32_t next_id = 1;
};

class Sequence {
 public:
  Sequence() : simulation_(fuzz::SharedIo(), Layout(), log_, false) {
    static std::array<std::vector<uint8_t>, 2> blocks;
    for (std::size_t i = 0; i < clients_.size(); ++i) clients_[i].block = &blocks[i];
  }

  ~Sequence() {
    for (Client& client : clients_) client.session.reset();
  }

  void Run(Input& input) {
    // Enough operations for a few streams and their faults, few enough that
    // one input stays well under a millisecond.
    for (int step = 0; step < 32 && !input.empty(); ++step) {
      const uint8_t op = input.Byte();
      Step(op & 0x1Fu, clients_[op >> 7], input);
      for (Client& client : clients_) {
        // A closed connection is gone: the server drops its session.
        if (client.session && client.output->closed()) client.session.reset();
      }
      fuzz::PollSharedIo();
    }
  }

 private:
  static const server::Layout& Layout() {
    static const server::Layout layout = server::DemoLayout();
    return layout;
  }

  static server::Target TargetOf(uint8_t selector) {
    const Place& place = kPlaces[(selector >> 2) % kPlaces.size()];
    server::Target target;
    if ((selector & 3u) != 0) target.crate = place.crate;
    if ((selector & 3u) > 1) target.slot = place.slot;
    return target;
  }

  // Faults are armed as parsed commands, past the JSON the control target
  // fuzzes, so each costs little; every value is one the parser accepts.
  void Apply(const server::ControlCommand& command) {
    nlohmann::json reply;
    if (simulation_.Apply(command, 99, reply) > 0 || !reply.is_object()) std::abort();
  }

  void Control(const std::string& text) {
    const wire::ControlReply reply = simulation_.Control(text, 99);
    if (reply.status > 0 || reply.json.size() > wire::kMaxControlText) std::abort();
    if (!nlohmann::json::parse(reply.json, nullptr, false).is_object()) std::abort();
  }

  template <class Message>
  void Request(Client& client, MessageType type, const Message& message) {
    if (!client.session) return;
    request_.clear();
    wire::AppendFrame(type, client.next_id++, message, request_);
    client.session->Feed(request_);
  }

  void Connect(Client& client) {
    if (client.session) return;
    client.output = std::make_unique<ModuleClientOutput>(corruption_asked_, *client.block);
    client.session = std::make_unique<server::Session>(simulation_, *client.output,
                                                       ++sessions_made_, "127.0.0.1:1", true);
    wire::HelloRequest hello;
    hello.role = wire::ClientRole::kModuleClient;
    Request(client, MessageType::kHello, hello);
  }

  void Advance(uint8_t ms) {
    for (Client& client : clients_) {
      if (!client.session || client.output->closed()) continue;
      server::Stream& stream = client.session->stream();
      const auto now = client.output->Pass(std::chrono::milliseconds(1 + ms));
      if (stream.running() && stream.generated() < kMaxStreamWords) {
        stream.Produce(now, *client.output);
      }
    }
  }

  void Step(uint8_t op, Client& client, Input& input) {
    switch (op) {
      case 0:
      case 1: {
        server::WordFaultCommand fault;
        fault.fault = op == 0 ? server::WordFault::kDrop : server::WordFault::kCorrupt;
        fault.target = TargetOf(input.Byte());
        fault.after = input.Byte();
        if (op == 1) corruption_asked_ = true;
        Apply(fault);
        return;
      }
      case 2: {
        server::StallCommand stall;
        stall.target = TargetOf(input.Byte());
        stall.ms = 1 + input.Byte();
        stall.after = input.Byte();
        Apply(stall);
        return;
      }
      case 3: {
        server::FailCommand fail;
        fail.target = TargetOf(input.Byte());
        fail.operation = server::kOperations[input.Byte() % server::kOperations.size()];
        fail.code = -1 - input.Byte() % 40;
        if (const uint8_t count = input.Byte() % 4; count != 0) fail.count = count;
        Apply(fail);
        return;
      }
      case 4:
        Apply(server::HoldCommand{TargetOf(input.Byte())});
        return;
      case 5:
        Apply(server::DisconnectCommand{TargetOf(input.Byte())});
        return;
      case 6: {
        server::ExternalMarkCommand mark;
        mark.target = TargetOf(input.Byte());
        mark.mark = input.Byte() & 1u ? server::MarkKind::kSecond : server::MarkKind::kStart;
        Apply(mark);
        return;
      }
      case 7:
        Apply(server::ClearCommand{});
        return;
      case 9:
        // Any text: a corruption may be among what it asks for.
        corruption_asked_ = true;
        Control(input.Text(input.Byte()));
        return;
      case 10: {
        Connect(client);
        const Place& place = kPlaces[input.Byte() % kPlaces.size()];
        wire::ModuleOpenRequest open;
        const std::string serial = place.crate;
        std::copy(serial.begin(), serial.end(), open.serial.begin());
        open.slot = place.slot;
        Request(client, MessageType::kModuleOpen, open);
        return;
      }
      case 11: {
        const uint8_t choice = input.Byte();
        wire::ConfigRequest config;
        config.stream_rate = kRates[choice % kRates.size()];
        config.second_mark_mode = (choice >> 3) % 4;
        config.start_mark_mode = (choice >> 5) % 4;
        Request(client, MessageType::kConfig, config);
        return;
      }
      case 12:
        Request(client, MessageType::kStreamStart, wire::EmptyRequest{});
        return;
      case 13:
        Request(client, MessageType::kStreamStop, wire::EmptyRequest{});
        return;
      case 14:
        Request(client, MessageType::kModuleClose, wire::EmptyRequest{});
        return;
      case 15:
        Request(client, MessageType::kReadPort, wire::EmptyRequest{});
        return;
      case 16:
        Request(client, MessageType::kMakeStartMark, wire::EmptyRequest{});
        return;
      case 17:
        Request(client,
                input.Byte() & 1u ? MessageType::kStartSecondMark : MessageType::kStopSecondMark,
                wire::EmptyRequest{});
        return;
      case 18:
        if (client.session) client.output->ToggleRoom();
        return;
      default:
        Advance(input.Byte());
        return;
    }
  }

  server::SilentLog log_;
  server::Simulation simulation_;
  std::array<Client, 2> clients_;
  std::vector<uint8_t> request_;
  uint64_t sessions_made_ = 0;
  bool corruption_asked_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Input input(std::span(data, size));
  {
    Sequence sequence;
    sequence.Run(input);
  }
  fuzz::PollSharedIo();
  return 0;
}
