/*
 * Serves one client connection: received bytes are cut into frames, and each frame is checked
 * against the connection's state and passed to one handler, which acts on the shared Simulation
 * and replies through the SessionOutput. Hello must come first and fixes the role, and requests to
 * a module need it opened before. A module and its settings are shared by the sessions that hold
 * it, while the stream, the mark counts and the remembered settings belong to this session. Marks
 * and fault disconnects are posted through OnOwnThread before they touch session state. Once
 * closed_ is set, Feed ignores further input.
 */
#include "sim/session.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "nkm/wire/crate_facts.h"
#include "nkm/wire/module_config.h"
#include "nkm/wire/stream_word.h"

namespace nkm::server {

namespace {

using wire::MessageType;
namespace status = wire::status;

// Input buffer capacity a connection may keep between frames.
constexpr std::size_t kKeptInputCapacity = std::size_t{64} * 1024;

// A serial that fills the whole array has no NUL, so the scan is bounded by the array's size too,
// and the length is passed on explicitly.
std::string SerialText(const wire::Serial& serial) {
  std::size_t n = 0;
  while (n < serial.size() && serial[n] != '\0') ++n;
  return std::string(serial.data(), n);
}

// The switch has no default, so a compiler can warn about a role added without a name; the last
// return is for values outside the enum.
const char* RoleName(wire::ClientRole role) {
  switch (role) {
    case wire::ClientRole::kCrateClient:
      return "crate client";
    case wire::ClientRole::kModuleClient:
      return "module client";
    case wire::ClientRole::kControl:
      return "control";
  }
  return "unknown";
}

// HandleConfig builds its wanted settings in this same field order and compares the two as a
// whole, so a new setting must be added in both places.
ModuleSettings SettingsOf(const Nkm7State& module) {
  return {module.stream_rate, module.second_mark_mode, module.start_mark_mode};
}

bool IsEmpty(std::span<const uint8_t> payload) {
  wire::EmptyRequest request;
  return wire::DecodeWholePayload(payload, request);
}

}  // namespace

Session::Session(Simulation& simulation, SessionOutput& output, uint64_t id, std::string peer,
                 bool loopback)
    : simulation_(simulation),
      output_(output),
      id_(id),
      peer_(std::move(peer)),
      loopback_(loopback),
      stream_(simulation.log(), "client " + std::to_string(id)) {
  // Registered only after every member is built, so the simulation is not handed a half-made
  // session.
  simulation_.Register(*this);
  simulation_.log().Line("client " + std::to_string(id_) + " connected from " + peer_);
}

Session::~Session() {
  // Does the work of CloseModule without its StreamChanged call, so the output is not called about
  // a stream whose session is going away. The module is released before the session is
  // unregistered.
  if (module_ != nullptr) {
    stream_.Stop();
    simulation_.ReleaseModule(*module_, *this);
  }
  simulation_.Unregister(*this);
  simulation_.log().Line("client " + std::to_string(id_) + " disconnected");
}

// Bytes may arrive cut at any point. A call that brings one and a half frames handles the first
// and keeps the half until later calls complete it.
void Session::Feed(std::span<const uint8_t> bytes) {
  if (closed_) return;
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  // Counts the bytes of whole frames taken so far. They are erased once after the loop, so many
  // small frames in one call do not each shift the buffer.
  std::size_t used = 0;
  while (!closed_ && input_.size() - used >= wire::kHeaderSize) {
    wire::FrameHeader header;
    const auto status = wire::DecodeHeader(std::span(input_).subspan(used), header);
    if (status != wire::HeaderStatus::kOk) {
      Refuse(std::string("closed: ") + wire::HeaderStatusText(status));
      break;
    }
    // The loop condition guarantees a whole header here, so the subtraction cannot wrap below
    // zero. An incomplete payload leaves `used` at the header, which is decoded again on the next
    // call.
    if (input_.size() - used - wire::kHeaderSize < header.payload_length) break;
    // Points into input_, so nothing may change that buffer until the handler has returned.
    const std::span<const uint8_t> payload(input_.data() + used + wire::kHeaderSize,
                                           header.payload_length);
    used += wire::kHeaderSize + header.payload_length;
    if (!HandleFrame(header, payload)) break;
  }
  if (closed_) {
    // Whatever followed the frame that closed the connection is dropped unread.
    input_ = {};
    return;
  }
  input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used));
  // A large frame once received must not keep its buffer for the life of the
  // connection: the server's cap counts what is held, not what was reserved.
  if (input_.capacity() > kKeptInputCapacity && input_.capacity() > 2 * input_.size()) {
    // Reached only when less than half the buffer is in use. With 1 MiB reserved, 600 KiB of a
    // frame still arriving keeps the buffer, while 100 KiB gives it up; this avoids shrinking a
    // buffer that is about to grow again.
    input_.shrink_to_fit();
  }
}

Session::Handler Session::HandlerOf(const wire::Request& request) {
  // The order of the entries is free, since the table below is filled by request index. The
  // static_assert wants every request once and no other key, so a request added to wire::kRequests
  // does not compile until it has an entry here.
  static constexpr std::pair<MessageType, Handler> kKeyedHandlers[] = {
      {MessageType::kHello, &Session::HandleHello},
      {MessageType::kListCrates, &Session::HandleListCrates},
      {MessageType::kOpenCrate, &Session::HandleOpenCrate},
      {MessageType::kGetCrateModules, &Session::HandleGetCrateModules},
      {MessageType::kModuleOpen, &Session::HandleModuleOpen},
      {MessageType::kModuleClose, &Session::HandleModuleClose},
      {MessageType::kConfig, &Session::HandleConfig},
      {MessageType::kMakeStartMark, &Session::HandleMakeStartMark},
      {MessageType::kStartSecondMark, &Session::HandleStartSecondMark},
      {MessageType::kStopSecondMark, &Session::HandleStopSecondMark},
      {MessageType::kReadPort, &Session::HandleReadPort},
      {MessageType::kStreamStart, &Session::HandleStreamStart},
      {MessageType::kStreamStop, &Session::HandleStreamStop},
      {MessageType::kControl, &Session::HandleControl},
  };
  // Built at compile time, so finding a handler costs one array access.
  static constexpr auto kHandlers = [] {
    std::array<Handler, wire::kRequests.size()> handlers{};
    for (const auto& [type, handler] : kKeyedHandlers) {
      handlers[wire::IndexOfRequest(*wire::FindRequest(type))] = handler;
    }
    return handlers;
  }();
  // Checked on the keys: GCC under UBSan cannot compare member pointers in a
  // constant expression.
  static_assert(std::ranges::all_of(wire::kRequests,
                                    [](const wire::Request& known) {
                                      return std::ranges::count(kKeyedHandlers, known.type,
                                                                [](const auto& keyed) {
                                                                  return keyed.first;
                                                                }) == 1;
                                    }) &&
                    std::size(kKeyedHandlers) == wire::kRequests.size(),
                "every request of wire::kRequests has exactly one handler");
  return kHandlers[wire::IndexOfRequest(request)];
}

// Returns false once the connection is closed, which ends the loop in Feed. After Hello, a frame
// that does not fit the state is answered with kProtocol and the connection goes on; before it,
// the connection is closed.
bool Session::HandleFrame(const wire::FrameHeader& header, std::span<const uint8_t> payload) {
  // Counted and shown to the hook before any check, so refused frames are included.
  ++frames_handled_;
  if (frame_hook_) frame_hook_(*this, header);
  if (!hello_done_) {
    if (header.type != MessageType::kHello) {
      Refuse("closed: the first frame is not Hello");
      return false;
    }
    // Called directly and not through the table, because the role compared below is not known
    // until Hello has been accepted.
    HandleHello(header.request_id, payload);
    return !closed_;
  }
  // Types of no request (pushes, replies, numbers this version does not know),
  // a second Hello and requests of another role: the connection stays.
  const wire::Request* request = wire::FindRequest(header.type);
  // The handlers do not test the role themselves; they rely on this check and on the role given in
  // wire::kRequests.
  if (request == nullptr || request->role != role_) {
    ReplyStatus(header.type, header.request_id, status::kProtocol);
    return true;
  }
  // Handlers that leave their payload unnamed rely on this check to refuse unexpected bytes.
  if (request->payload == wire::RequestPayload::kEmpty && !IsEmpty(payload)) {
    ReplyStatus(header.type, header.request_id, status::kProtocol);
    return true;
  }
  (this->*HandlerOf(*request))(header.request_id, payload);
  return !closed_;
}

void Session::HandleHello(uint32_t id, std::span<const uint8_t> payload) {
  wire::HelloRequest hello;
  const std::string who = "client " + std::to_string(id_);
  // The server speaks one version, which must lie in the client's range. If it were 3, a client
  // offering 2 to 4 would be accepted and one offering 4 to 5 refused.
  if (!wire::DecodeWholePayload(payload, hello) || hello.min_version > wire::kProtocolVersion ||
      hello.max_version < wire::kProtocolVersion) {
    ReplyStatus(MessageType::kHello, id, status::kProtocol);
    simulation_.log().Line(who + ": closed: no protocol version in common or malformed Hello");
    closed_ = true;
    // True here, where a reply has just been sent; Refuse and Disconnect send none and pass false.
    output_.Close(true);
    return;
  }
  // Decided by the connection's loopback flag, not by anything the client says, and answered with
  // a different status than a version mismatch.
  if (hello.role == wire::ClientRole::kControl && !loopback_) {
    ReplyStatus(MessageType::kHello, id, status::kServer);
    simulation_.log().Line(who + ": closed: control is taken from this host only");
    closed_ = true;
    output_.Close(true);
    return;
  }
  // Set only after both refusals, so a refused client has no role.
  hello_done_ = true;
  role_ = hello.role;
  wire::HelloReply reply;
  Reply(MessageType::kHello, id, reply);
}

void Session::HandleListCrates(uint32_t id, std::span<const uint8_t> /*payload*/) {
  constexpr MessageType type = MessageType::kListCrates;
  // Asked before the request does anything: an armed failure takes the place of the normal reply.
  // The empty serial and slot 0 are passed because this request names neither.
  if (const auto failure = simulation_.TakeFailure(type, "", 0, id_)) {
    ReplyStatus(type, id, *failure);
    return;
  }
  wire::ListCratesReply reply;
  for (const auto& crate : simulation_.crates()) reply.serials.push_back(crate->wire_serial);
  Reply(type, id, reply);
}

void Session::HandleOpenCrate(uint32_t id, std::span<const uint8_t> payload) {
  constexpr MessageType type = MessageType::kOpenCrate;
  wire::OpenCrateRequest open;
  if (!wire::DecodeWholePayload(payload, open)) {
    ReplyStatus(type, id, status::kProtocol);
    return;
  }
  // Asked before the crate is looked up, so a failure can answer even for a serial the simulation
  // does not have.
  if (const auto failure = simulation_.TakeFailure(type, SerialText(open.serial), 0, id_)) {
    ReplyStatus(type, id, *failure);
    return;
  }
  CrateState* crate = simulation_.FindCrate(open.serial);
  if (crate == nullptr) {
    ReplyStatus(type, id, status::kUnknownCrate);
    return;
  }
  // A later successful open replaces the crate; a failed one returns earlier and leaves the
  // previous crate open.
  crate_ = crate;
  ReplyStatus(type, id, status::kOk);
}

void Session::HandleGetCrateModules(uint32_t id, std::span<const uint8_t> /*payload*/) {
  constexpr MessageType type = MessageType::kGetCrateModules;
  // Empty until a crate is opened, and an armed failure is asked for even then, ahead of
  // kNotCrate.
  const std::string crate_serial = crate_ != nullptr ? crate_->serial : std::string();
  if (const auto failure = simulation_.TakeFailure(type, crate_serial, 0, id_)) {
    ReplyStatus(type, id, *failure);
    return;
  }
  if (crate_ == nullptr) {
    ReplyStatus(type, id, status::kNotCrate);
    return;
  }
  wire::CrateModulesReply reply;
  reply.codes = crate_->codes;
  Reply(type, id, reply);
}

void Session::HandleModuleOpen(uint32_t id, std::span<const uint8_t> payload) {
  constexpr MessageType type = MessageType::kModuleOpen;
  wire::ModuleOpenRequest open;
  if (!wire::DecodeWholePayload(payload, open)) {
    ReplyStatus(type, id, status::kProtocol);
    return;
  }
  // Tested before TakeFailure, so a request that is refused anyway does not use up an armed
  // failure.
  if (module_ != nullptr) {
    ReplyStatus(type, id, status::kAlreadyOpen);
    return;
  }
  if (const auto failure = simulation_.TakeFailure(type, SerialText(open.serial), open.slot, id_)) {
    ReplyStatus(type, id, *failure);
    return;
  }
  CrateState* crate = simulation_.FindCrate(open.serial);
  if (crate == nullptr) {
    ReplyStatus(type, id, status::kUnknownCrate);
    return;
  }
  Nkm7State* module = crate->modules[open.slot - 1].get();
  if (module == nullptr) {
    ReplyStatus(type, id, status::kNoModule);
    return;
  }
  // Set before OpenModule, with the counts at zero: OnMark captures module_, so a mark made during
  // the opening would otherwise be tied to no module and be lost.
  module_ = module;
  start_marks_ = 0;
  second_marks_ = 0;
  const int32_t opened = simulation_.OpenModule(*module, *this);
  // Read after OpenModule so that anything the opening sets is included; HandleStreamStart
  // compares against this copy.
  settings_ = SettingsOf(*module);
  ReplyStatus(type, id, opened);
  // Follows the reply, so the client knows the module is open before its starting counts arrive.
  PushMarks();
}

void Session::HandleConfig(uint32_t id, std::span<const uint8_t> payload) {
  constexpr MessageType type = MessageType::kConfig;
  wire::ConfigRequest config;
  if (!wire::DecodeWholePayload(payload, config)) {
    ReplyStatus(type, id, status::kProtocol);
    return;
  }
  if (module_ == nullptr) {
    ReplyStatus(type, id, status::kNotOpen);
    return;
  }
  if (const auto failure =
          simulation_.TakeFailure(type, module_->crate->serial, module_->slot, id_)) {
    ReplyStatus(type, id, *failure);
    return;
  }
  const int32_t checked =
      wire::CheckConfig(config.stream_rate, config.second_mark_mode, config.start_mark_mode);
  if (checked != status::kOk) {
    ReplyStatus(type, id, checked);
    return;
  }
  // Rounded before the comparison below, so a request that rounds to the rate already set is not
  // taken for a change. The reply carries the rounded rate, which may differ from the one asked
  // for.
  const uint32_t rate = wire::RoundedStreamRate(config.stream_rate);
  const ModuleSettings wanted{rate, config.second_mark_mode, config.start_mark_mode};
  // The settings are the module's: changed under another client's running
  // stream, they would be what that client's next start runs at, and its
  // marks would change at once, while its Config reply said otherwise.
  if (const Session* other = OtherStreamingHolder();
      other != nullptr && wanted != SettingsOf(*module_)) {
    simulation_.log().Line("client " + std::to_string(id_) + ": config of " + ModuleName(*module_) +
                           " refused: client " + std::to_string(other->id_) + " streams it at " +
                           std::to_string(other->stream_.rate()) + " words/s");
    ReplyStatus(type, id, status::kSettingsInUse);
    return;
  }
  simulation_.Configure(*module_, rate, config.second_mark_mode, config.start_mark_mode);
  // Only this session's copy is updated. Other holders keep their old one, and that is how
  // HandleStreamStart notices the change for them.
  settings_ = wanted;
  wire::ConfigReply reply;
  reply.stream_rate = rate;
  Reply(type, id, reply);
}

// Sends the reply itself when it returns false, so the caller must return without another. The
// open module is tested first because the failure lookup needs its crate and slot.
bool Session::ModuleAnswers(MessageType request, uint32_t id) {
  if (module_ == nullptr) {
    ReplyStatus(request, id, status::kNotOpen);
    return false;
  }
  if (const auto failure =
          simulation_.TakeFailure(request, module_->crate->serial, module_->slot, id_)) {
    ReplyStatus(request, id, *failure);
    return false;
  }
  return true;
}

// Needs an open module. This session's own running stream does not count, so it does not block
// this client's Config.
const Session* Session::OtherStreamingHolder() const {
  for (const Session* holder : module_->holders) {
    if (holder != this && holder->stream_.running()) return holder;
  }
  return nullptr;
}

void Session::HandleModuleClose(uint32_t id, std::span<const uint8_t> /*payload*/) {
  constexpr MessageType type = MessageType::kModuleClose;
  if (!ModuleAnswers(type, id)) return;
  // Also stops a running stream, so the client need not send StreamStop first.
  CloseModule();
  ReplyStatus(type, id, status::kOk);
}

void Session::HandleMakeStartMark(uint32_t id, std::span<const uint8_t> /*payload*/) {
  constexpr MessageType type = MessageType::kMakeStartMark;
  if (!ModuleAnswers(type, id)) return;
  // The session's own count does not change here but in CountMark, once the simulation reports the
  // mark through OnMark.
  simulation_.MakeStartMark(*module_);
  ReplyStatus(type, id, status::kOk);
}

void Session::HandleStartSecondMark(uint32_t id, std::span<const uint8_t> /*payload*/) {
  constexpr MessageType type = MessageType::kStartSecondMark;
  if (!ModuleAnswers(type, id)) return;
  // Switched on the module and not on the session, so it concerns the other clients that hold the
  // module as well.
  simulation_.SetSecondMarks(*module_, true);
  ReplyStatus(type, id, status::kOk);
}

void Session::HandleStopSecondMark(uint32_t id, std::span<const uint8_t> /*payload*/) {
  constexpr MessageType type = MessageType::kStopSecondMark;
  if (!ModuleAnswers(type, id)) return;
  simulation_.SetSecondMarks(*module_, false);
  ReplyStatus(type, id, status::kOk);
}

void Session::HandleReadPort(uint32_t id, std::span<const uint8_t> /*payload*/) {
  constexpr MessageType type = MessageType::kReadPort;
  if (!ModuleAnswers(type, id)) return;
  wire::ReadPortReply reply;
  reply.value = simulation_.ReadPort(*module_);
  Reply(type, id, reply);
}

void Session::HandleStreamStart(uint32_t id, std::span<const uint8_t> /*payload*/) {
  constexpr MessageType type = MessageType::kStreamStart;
  if (!ModuleAnswers(type, id)) return;
  // Another client configured the module since this one did: its stream would
  // run at a rate this client was never told.
  if (SettingsOf(*module_) != settings_) {
    // Example: this client set 1000 words/s, then another set 2000 while no stream ran. The module
    // now says 2000 and settings_ still 1000, so the start is refused until this client sends a
    // Config that succeeds.
    simulation_.log().Line("client " + std::to_string(id_) + ": stream start of " +
                           ModuleName(*module_) + " refused: another client set " +
                           std::to_string(module_->stream_rate) + " words/s, this one " +
                           std::to_string(settings_.stream_rate));
    ReplyStatus(type, id, status::kSettingsInUse);
    return;
  }
  // The reply goes out before the stream's first block; the stream starts
  // at the instant before it, so its client's call spans that instant.
  const auto now = Stream::Clock::now();
  ReplyStatus(type, id, status::kOk);
  StartStream(now);
}

void Session::HandleStreamStop(uint32_t id, std::span<const uint8_t> /*payload*/) {
  constexpr MessageType type = MessageType::kStreamStop;
  if (!ModuleAnswers(type, id)) return;
  // The stream's last block is queued already: the reply follows it.
  StopStream();
  // Stopping a stream that is not running is answered with kOk too, since StopStream then does
  // nothing.
  ReplyStatus(type, id, status::kOk);
}

void Session::HandleControl(uint32_t id, std::span<const uint8_t> payload) {
  wire::ControlRequest request;
  if (!wire::DecodeWholePayload(payload, request)) {
    ReplyStatus(MessageType::kControl, id, status::kProtocol);
    return;
  }
  Reply(MessageType::kControl, id, simulation_.Control(request.json, id_));
}

void Session::StartStream(Stream::Clock::time_point now) {
  stream_.Start(module_->port, module_->stream_rate, simulation_.unthrottled(), now,
                module_->crate->clock);
  // Faults armed for this module are handed over only after Start has set the stream up, and the
  // output is told last, when both are in place.
  simulation_.HandOverStreamFaults(*module_, stream_);
  output_.StreamChanged();
}

void Session::StopStream() {
  // Keeps StreamChanged to real changes, and lets CloseModule call this without asking first.
  if (!stream_.running()) return;
  stream_.Stop();
  output_.StreamChanged();
}

// Needs an open module. The stream stops while the module is still held, so a session does not
// stream a module it has released, and the pointer is cleared last because both steps use it.
void Session::CloseModule() {
  StopStream();
  simulation_.ReleaseModule(*module_, *this);
  module_ = nullptr;
}

// Sends the totals since the module was opened, not the change, under request id 0 because it
// answers no request.
void Session::PushMarks() {
  wire::MarksPush push;
  push.time_marks = wire::TimeMarksOf(start_marks_, second_marks_);
  output_.SendFrame(wire::MakeFrame(MessageType::kMarks, 0, push));
}

void Session::OnMark(MarkKind mark) {
  // A mark of the module open now: one that reopened meanwhile misses it.
  output_.OnOwnThread([this, mark, module = module_] {
    if (module_ == module) CountMark(mark);
  });
}

// Returns true once per session. The flag is set when the disconnect is asked for, not when it
// happens, so a second fault arriving before the posted task runs gets false.
bool Session::DisconnectByFault() {
  if (disconnect_asked_) return false;
  disconnect_asked_ = true;
  output_.OnOwnThread([this] { Disconnect(); });
  return true;
}

void Session::CountMark(MarkKind mark) {
  // The module may have been closed since the mark was made.
  if (module_ == nullptr) return;
  // The stream has its flag already, set at the mark's instant.
  if (mark == MarkKind::kStart) {
    ++start_marks_;
  } else {
    ++second_marks_;
  }
  PushMarks();
}

void Session::Disconnect() {
  // The connection may have closed for another reason between the posting and the running of this
  // task; the output must not be told twice.
  if (closed_) return;
  closed_ = true;
  output_.Close(false);
}

void Session::ReplyStatus(MessageType request, uint32_t id, int32_t status) {
  Reply(request, id, wire::StatusReply{status});
}

// For input that cannot be answered sensibly, a bad header or a first frame other than Hello: the
// reason goes to the log and no reply is sent. Callers must stop handling input afterwards.
void Session::Refuse(std::string_view reason) {
  simulation_.log().Line("client " + std::to_string(id_) + " (" + peer_ +
                         "): " + std::string(reason));
  closed_ = true;
  output_.Close(false);
}

nlohmann::json Session::Describe() const {
  nlohmann::json client = {{"id", id_}, {"peer", peer_}};
  client["role"] = hello_done_ ? RoleName(role_) : "connecting";
  if (crate_ != nullptr) client["crate"] = crate_->serial;
  // The open module's crate replaces the one set by OpenCrate, so that crate and slot belong
  // together. The stream figures come from the stream itself and appear only while it runs.
  if (module_ != nullptr) {
    client["crate"] = module_->crate->serial;
    client["slot"] = module_->slot;
    client["time_marks"] = wire::TimeMarksOf(start_marks_, second_marks_);
    client["streaming"] = stream_.running();
    if (stream_.running()) {
      client["stream_rate"] = stream_.rate();
      client["stream_words"] = stream_.generated();
      client["stream_dropped"] = stream_.dropped();
    }
  }
  return client;
}

}  // namespace nkm::server
