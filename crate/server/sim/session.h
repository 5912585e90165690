// One client connection's side of the protocol, without a socket: bytes go in
// through Feed, frames come out through SessionOutput. Everything a client can
// send passes through here, so a fuzzer can drive it with plain bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nkm/wire/crate_facts.h"
#include "nkm/wire/messages.h"
#include "sim/simulation.h"
#include "sim/stream.h"

namespace nkm::server {

class SessionOutput : public StreamSink {
 public:
  // Replies and pushes: never dropped.
  virtual void SendFrame(std::vector<uint8_t>&& frame) = 0;
  // Ends the connection: at once, or once what is queued has been written.
  // Whoever closes has logged why.
  virtual void Close(bool after_queued) = 0;
  // The stream started or stopped: the connection starts or stops pacing it.
  virtual void StreamChanged() = 0;
  // Runs work where this session's own handlers run, with the simulation's
  // lock held: at once when called from there (the caller holds the lock),
  // queued otherwise. Work for a session that has ended by then is dropped.
  // An owner that runs everything on one thread keeps this default.
  virtual void OnOwnThread(std::function<void()>&& work) { work(); }
};

class Session;

// What a stream of the module starts with: a client that configured these
// must not be handed a stream at others.
struct ModuleSettings {
  uint32_t stream_rate = wire::kDefaultStreamRate;
  int32_t second_mark_mode = wire::kMarkInternal;
  int32_t start_mark_mode = wire::kMarkInternal;
  bool operator==(const ModuleSettings&) const = default;
};

// Called before each frame is handled; a test seam for what a handler may
// throw. Production servers set none.
using FrameHook = std::function<void(const Session&, const wire::FrameHeader&)>;

class Session {
 public:
  // `loopback` tells whether the peer is on this host (control is refused
  // otherwise).
  Session(Simulation& simulation, SessionOutput& output, uint64_t id, std::string peer,
          bool loopback);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Feed(std::span<const uint8_t> bytes);
  void set_frame_hook(FrameHook hook) { frame_hook_ = std::move(hook); }

  uint64_t id() const { return id_; }
  bool greeted() const { return hello_done_; }
  // Bytes of an unfinished frame held until the rest arrives.
  std::size_t buffered_bytes() const { return input_.size(); }
  uint64_t frames_handled() const { return frames_handled_; }
  bool is_control() const { return hello_done_ && role_ == wire::ClientRole::kControl; }
  const Nkm7State* module() const { return module_; }
  const CrateState* crate() const { return crate_; }
  Stream& stream() { return stream_; }
  nlohmann::json Describe() const;

  // From the simulation, on any thread, with its lock held: a mark of the
  // open module to count (its stream was flagged already), a fault that ends
  // the connection (its caller logs why).
  // Each takes effect on the session's own thread. DisconnectByFault is false
  // for a session an earlier fault already disconnects: its connection may
  // still be listed until its own thread has closed it.
  void OnMark(MarkKind mark);
  bool DisconnectByFault();
  // From the connection, on the session's own thread.
  void Disconnect();

 private:
  // Returns false when the connection must not read further frames.
  bool HandleFrame(const wire::FrameHeader& header, std::span<const uint8_t> payload);

  // One handler for each row of wire::kRequests, found by the request's type.
  // A handler is called once the frame's role and, for an empty request, its
  // payload are checked; it sends the reply.
  using Handler = void (Session::*)(uint32_t id, std::span<const uint8_t> payload);
  static Handler HandlerOf(const wire::Request& request);

  void HandleHello(uint32_t id, std::span<const uint8_t> payload);
  void HandleListCrates(uint32_t id, std::span<const uint8_t> payload);
  void HandleOpenCrate(uint32_t id, std::span<const uint8_t> payload);
  void HandleGetCrateModules(uint32_t id, std::span<const uint8_t> payload);
  void HandleModuleOpen(uint32_t id, std::span<const uint8_t> payload);
  void HandleModuleClose(uint32_t id, std::span<const uint8_t> payload);
  void HandleConfig(uint32_t id, std::span<const uint8_t> payload);
  void HandleMakeStartMark(uint32_t id, std::span<const uint8_t> payload);
  void HandleStartSecondMark(uint32_t id, std::span<const uint8_t> payload);
  void HandleStopSecondMark(uint32_t id, std::span<const uint8_t> payload);
  void HandleReadPort(uint32_t id, std::span<const uint8_t> payload);
  void HandleStreamStart(uint32_t id, std::span<const uint8_t> payload);
  void HandleStreamStop(uint32_t id, std::span<const uint8_t> payload);
  void HandleControl(uint32_t id, std::span<const uint8_t> payload);

  // For a request to the open module: false, with the reply sent, when no
  // module is open or a fault injected into the request answers it.
  bool ModuleAnswers(wire::MessageType request, uint32_t id);
  // Another holder of the open module whose stream runs, or null.
  const Session* OtherStreamingHolder() const;

  void StartStream(Stream::Clock::time_point now);
  void StopStream();
  void CloseModule();
  void PushMarks();
  void CountMark(MarkKind mark);

  void ReplyStatus(wire::MessageType request, uint32_t id, int32_t status);
  template <class Message>
  void Reply(wire::MessageType request, uint32_t id, const Message& reply) {
    output_.SendFrame(wire::MakeFrame(wire::ReplyTo(request), id, reply));
  }
  void Refuse(std::string_view reason);

  Simulation& simulation_;
  SessionOutput& output_;
  uint64_t id_;
  std::string peer_;
  bool loopback_;
  bool closed_ = false;
  // Guarded by the simulation's lock, as DisconnectByFault is called.
  bool disconnect_asked_ = false;

  std::vector<uint8_t> input_;
  uint64_t frames_handled_ = 0;
  FrameHook frame_hook_;
  bool hello_done_ = false;
  wire::ClientRole role_ = wire::ClientRole::kCrateClient;

  CrateState* crate_ = nullptr;  // crate client: the open crate
  Nkm7State* module_ = nullptr;  // module client: the open module
  uint16_t start_marks_ = 0;     // counted since the open, wrapping
  uint16_t second_marks_ = 0;
  // The module's settings as this connection last configured them, or found
  // them at its open: what its client believes a start runs at.
  ModuleSettings settings_;
  Stream stream_;
};

}  // namespace nkm::server
