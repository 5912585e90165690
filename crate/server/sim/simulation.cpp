#include "sim/simulation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "nkm7api.h"
#include "sim/session.h"

namespace nkm::server {

namespace {

using json = nlohmann::json;

std::string Hex16(uint16_t code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
  return text;
}

std::string ModuleName(const Nkm7State& module) {
  return module.crate->serial + " slot " + std::to_string(module.slot);
}

json PatternJson(const PortPattern& p) {
  json j = {{"pattern", PatternKindName(p.kind)}};
  switch (p.kind) {
    case PatternKind::kConstant:
      j["value"] = p.value;
      break;
    case PatternKind::kCounter:
      j["start"] = p.start;
      j["step"] = p.step;
      break;
    case PatternKind::kWalkingOne:
      j["start"] = p.start;
      break;
    case PatternKind::kRandom:
      j["seed"] = p.seed;
      break;
  }
  return j;
}

json TargetJson(const Target& target) {
  json j = json::object();
  if (target.crate) j["crate"] = *target.crate;
  if (target.slot) j["slot"] = *target.slot;
  return j;
}

constexpr auto kSecond = std::chrono::seconds(1);
// Fail faults listed in a status, of fail_faults in all.
constexpr std::size_t kStatusFailFaults = 256;

}  // namespace

Simulation::Simulation(asio::io_context& io, const Layout& layout, Log& log, bool unthrottled)
    : io_(io), log_(log), unthrottled_(unthrottled), layout_(layout) {
  for (const CrateSetup& setup : layout.crates) {
    auto crate = std::make_unique<CrateState>();
    crate->serial = setup.serial;
    std::copy(setup.serial.begin(), setup.serial.end(), crate->wire_serial.begin());
    for (std::size_t i = 0; i < wire::kSlotCount; ++i) {
      crate->codes[i] = setup.slots[i].code;
      if (setup.slots[i].code != kCodeNkm7) continue;
      auto module = std::make_unique<Nkm7State>(io_);
      module->crate = crate.get();
      module->slot = static_cast<uint8_t>(i + 1);
      module->port = setup.slots[i].port;
      crate->modules[i] = std::move(module);
    }
    crates_.push_back(std::move(crate));
  }
  for (const ControlCommand& fault : layout.faults) {
    json ignored;
    Apply(fault, 0, ignored);
  }
}

Simulation::~Simulation() = default;

CrateState* Simulation::FindCrate(const wire::Serial& serial) {
  for (const auto& crate : crates_) {
    if (crate->wire_serial == serial) return crate.get();
  }
  return nullptr;
}

std::optional<int32_t> Simulation::TakeFailure(Operation operation, const std::string& crate,
                                               uint8_t slot, uint64_t client) {
  // A call with no crate (list_crates) matches faults for everywhere only,
  // one with no slot those for everywhere and for its crate.
  std::map<FailKey, std::deque<FailEntry>>::iterator lists[3];
  std::size_t found = 0;
  const auto look = [&](const std::string& key_crate, uint8_t key_slot) {
    const auto it = failures_.find(FailKey{operation, key_crate, key_slot});
    if (it != failures_.end()) lists[found++] = it;
  };
  look({}, 0);
  if (!crate.empty()) look(crate, 0);
  if (!crate.empty() && slot != 0) look(crate, slot);
  if (found == 0) return std::nullopt;
  auto oldest = lists[0];
  for (std::size_t i = 1; i < found; ++i) {
    if (lists[i]->second.front().order < oldest->second.front().order) oldest = lists[i];
  }
  FailEntry& entry = oldest->second.front();
  const int32_t code = entry.command.code;
  std::string line = "client " + std::to_string(client) +
                     ": fault fired: " + std::string(OperationName(operation)) + " answers " +
                     std::to_string(code) + " (" + DescribeTarget(entry.command.target) + ")";
  if (entry.remaining) {
    --*entry.remaining;
    line += ", " + std::to_string(*entry.remaining) + " more";
    if (*entry.remaining == 0) {
      oldest->second.pop_front();
      --failure_count_;
      if (oldest->second.empty()) failures_.erase(oldest);
    }
  }
  log_.Line(line);
  return code;
}

int32_t Simulation::OpenModule(Nkm7State& module, Session& session) {
  const bool held = !module.holders.empty() || module.held_elsewhere;
  if (module.holders.empty()) {
    // A module nobody holds starts from its defaults.
    module.stream_rate = 1000;
    module.second_mark_mode = NKM7_MARK_INTERNAL;
    module.start_mark_mode = NKM7_MARK_INTERNAL;
    module.second_marks_on = false;
  }
  module.holders.push_back(&session);
  if (module.held_elsewhere) {
    log_.Line("client " + std::to_string(session.id()) +
              ": fault fired: module held by another client (" + ModuleName(module) + ")");
  }
  return held ? NKM7_ERR_MODULE_BUSY : NKM7_OK;
}

void Simulation::ReleaseModule(Nkm7State& module, Session& session) {
  std::erase(module.holders, &session);
  if (module.holders.empty()) module.second_marks_on = false;
  UpdateSecondTimer(module);
}

void Simulation::Configure(Nkm7State& module, uint32_t rate, int32_t second_mode,
                           int32_t start_mode) {
  module.stream_rate = rate;
  module.second_mark_mode = second_mode;
  module.start_mark_mode = start_mode;
  UpdateSecondTimer(module);
}

void Simulation::MakeStartMark(Nkm7State& module) {
  if (module.start_mark_mode != NKM7_MARK_EXTERNAL) Broadcast(module, MarkKind::kStart);
}

void Simulation::SetSecondMarks(Nkm7State& module, bool on) {
  module.second_marks_on = on;
  UpdateSecondTimer(module);
}

uint32_t Simulation::ReadPort(Nkm7State& module) {
  return PatternWord(module.port, module.port_reads++);
}

void Simulation::HandOverStreamFaults(Nkm7State& module, Stream& stream) {
  for (const StreamFault& fault : module.stream_faults) stream.Arm(fault);
  module.stream_faults.clear();
}

void Simulation::Broadcast(Nkm7State& module, MarkKind mark) {
  const std::vector<Session*> holders = module.holders;
  for (Session* session : holders) session->OnMark(mark);
}

void Simulation::UpdateSecondTimer(Nkm7State& module) {
  const bool should_run = module.second_marks_on && !module.holders.empty() &&
                          module.second_mark_mode != NKM7_MARK_EXTERNAL;
  if (should_run == module.second_timer_running) return;
  module.second_timer_running = should_run;
  const uint64_t generation = ++module.second_timer_generation;
  if (!should_run) {
    module.second_timer.cancel();
    return;
  }
  module.second_timer.expires_after(kSecond);
  ArmSecondTimer(module, generation);
}

void Simulation::ArmSecondTimer(Nkm7State& module, uint64_t generation) {
  module.second_timer.async_wait([this, &module, generation](const std::error_code& error) {
    if (error) return;
    const std::lock_guard lock(mutex_);
    if (generation != module.second_timer_generation) return;
    Broadcast(module, MarkKind::kSecond);
    // From the last expiry, so the marks keep a one-second beat however late
    // this wake-up ran.
    module.second_timer.expires_at(module.second_timer.expiry() + kSecond);
    ArmSecondTimer(module, generation);
  });
}

void Simulation::Register(Session& session) {
  sessions_.push_back(&session);
}

void Simulation::Unregister(Session& session) {
  std::erase(sessions_, &session);
}

std::size_t Simulation::StreamFaultPlaces(const std::vector<Nkm7State*>& modules) {
  std::size_t places = 0;
  for (const Nkm7State* module : modules) {
    std::size_t running = 0;
    for (Session* holder : module->holders) running += holder->stream().running() ? 1 : 0;
    places += std::max<std::size_t>(running, 1);
  }
  return places;
}

// A running stream takes the fault at once; a module with none keeps it for
// its next stream start.
void Simulation::ArmStreamFault(const std::vector<Nkm7State*>& modules, const StreamFault& fault) {
  for (Nkm7State* module : modules) {
    bool taken = false;
    for (Session* holder : module->holders) {
      if (!holder->stream().running()) continue;
      holder->stream().Arm(fault);
      taken = true;
    }
    if (!taken) module->stream_faults.push_back(fault);
  }
}

std::size_t Simulation::ArmedFaults() const {
  std::size_t armed = failure_count_;
  for (const auto& crate : crates_) {
    for (const auto& module : crate->modules) armed += module ? module->stream_faults.size() : 0;
  }
  for (Session* session : sessions_) armed += session->stream().armed_faults();
  return armed;
}

std::vector<Nkm7State*> Simulation::MatchModules(const Target& target) {
  std::vector<Nkm7State*> modules;
  for (const auto& crate : crates_) {
    if (target.crate && crate->serial != *target.crate) continue;
    for (const auto& module : crate->modules) {
      if (module && (!target.slot || module->slot == *target.slot)) modules.push_back(module.get());
    }
  }
  return modules;
}

wire::ControlReply Simulation::Control(const std::string& text, uint64_t client) {
  wire::ControlReply reply;
  json answer;
  const json request = json::parse(text, nullptr, false);
  std::string error;
  const auto command = request.is_discarded() ? std::nullopt : ParseControlCommand(request, error);
  if (!command) {
    reply.status = NKM7_ERR_BAD_ARGUMENT;
    answer = {{"error", request.is_discarded() ? "the request is not valid JSON" : error}};
  } else {
    reply.status = Apply(*command, client, answer);
  }
  // Whatever a name in the answer holds, the reply is sent, never thrown.
  reply.json = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  if (reply.json.size() > wire::kMaxControlText) {
    reply.status = NKM7_ERR_NO_RESOURCES;
    reply.json = json{{"error", "the answer is larger than a control reply may be"}}.dump();
  }
  return reply;
}

int32_t Simulation::Apply(const ControlCommand& command, uint64_t client, json& reply) {
  const Target& target = TargetOf(command);
  int32_t code = NKM7_OK;
  const bool needs_nkm7 = !std::holds_alternative<FailCommand>(command);
  if (const std::string problem = CheckTarget(layout_, target, needs_nkm7, code);
      !problem.empty()) {
    reply = {{"error", problem}};
    return code;
  }
  const bool stream_fault = std::holds_alternative<WordFaultCommand>(command) ||
                            std::holds_alternative<StallCommand>(command);
  std::vector<Nkm7State*> modules;
  if (stream_fault) modules = MatchModules(target);
  if (stream_fault || std::holds_alternative<FailCommand>(command)) {
    // All or nothing: a fault for many modules is not armed on some of them.
    const std::size_t places = stream_fault ? StreamFaultPlaces(modules) : 1;
    if (const std::size_t armed = ArmedFaults(); armed + places > kMaxArmedFaults) {
      reply = {{"error", "too many armed faults: " + std::to_string(armed) + " of at most " +
                             std::to_string(kMaxArmedFaults) + " are armed, this one needs " +
                             std::to_string(places) + " more (clear removes them all)"}};
      return NKM7_ERR_NO_RESOURCES;
    }
  }
  reply = {{"ok", true}};
  const std::string by = client == 0 ? "layout" : "client " + std::to_string(client);

  if (const auto* fail = std::get_if<FailCommand>(&command)) {
    const FailKey key{fail->operation, fail->target.crate.value_or(std::string()),
                      fail->target.slot.value_or(0)};
    failures_[key].push_back({next_failure_order_++, *fail, fail->count});
    ++failure_count_;
  } else if (const auto* word = std::get_if<WordFaultCommand>(&command)) {
    const StreamFault fault{
        word->fault == WordFault::kDrop ? StreamFault::Kind::kDrop : StreamFault::Kind::kCorrupt,
        word->after, 0};
    ArmStreamFault(modules, fault);
    reply["modules"] = modules.size();
  } else if (const auto* stall = std::get_if<StallCommand>(&command)) {
    ArmStreamFault(modules, StreamFault{StreamFault::Kind::kStall, stall->after, stall->ms});
    reply["modules"] = modules.size();
  } else if (std::holds_alternative<DisconnectCommand>(command)) {
    std::vector<Session*> victims;
    for (Session* session : sessions_) {
      if (session->is_control()) continue;
      const Nkm7State* module = session->module();
      const CrateState* crate = module != nullptr ? module->crate : session->crate();
      const bool matches =
          !target.crate || (crate != nullptr && crate->serial == *target.crate &&
                            (!target.slot || (module != nullptr && module->slot == *target.slot)));
      if (matches) victims.push_back(session);
    }
    for (Session* session : victims) {
      log_.Line("client " + std::to_string(session->id()) + ": fault fired: disconnect (" +
                DescribeTarget(target) + ", by " + by + ")");
      session->DisconnectByFault("disconnect fault");
    }
    reply["closed"] = victims.size();
  } else if (std::holds_alternative<HoldCommand>(command)) {
    modules = MatchModules(target);
    for (Nkm7State* module : modules) module->held_elsewhere = true;
    reply["modules"] = modules.size();
  } else if (const auto* mark = std::get_if<ExternalMarkCommand>(&command)) {
    const bool start = mark->mark == MarkKind::kStart;
    int counted = 0;
    for (Nkm7State* module : MatchModules(target)) {
      const bool counts =
          start ? module->start_mark_mode == NKM7_MARK_EXTERNAL
                : module->second_mark_mode == NKM7_MARK_EXTERNAL && module->second_marks_on;
      std::string line = std::string("fault fired: external ") + (start ? "start" : "second") +
                         " mark at " + ModuleName(*module);
      if (!counts) {
        line += start ? ", not counted: its source is internal"
                      : ", not counted: its source is internal or second marks are off";
      }
      log_.Line(line);
      if (!counts) continue;
      ++counted;
      Broadcast(*module, mark->mark);
    }
    reply["counted"] = counted;
  } else if (std::holds_alternative<ClearCommand>(command)) {
    failures_.clear();
    failure_count_ = 0;
    for (Nkm7State* module : MatchModules({})) {
      module->held_elsewhere = false;
      module->stream_faults.clear();
    }
    for (Session* session : sessions_) session->stream().ClearFaults();
  } else {
    reply = Status();
  }
  return NKM7_OK;
}

json Simulation::Status() const {
  json crates = json::array();
  for (const auto& crate : crates_) {
    json codes = json::array();
    json modules = json::array();
    for (std::size_t i = 0; i < wire::kSlotCount; ++i) {
      codes.push_back(Hex16(crate->codes[i]));
      const Nkm7State* m = crate->modules[i].get();
      if (m == nullptr) continue;
      json holders = json::array();
      for (const Session* s : m->holders) holders.push_back(s->id());
      modules.push_back({{"slot", m->slot},
                         {"port", PatternJson(m->port)},
                         {"stream_rate", m->stream_rate},
                         {"second_mark_mode", m->second_mark_mode},
                         {"start_mark_mode", m->start_mark_mode},
                         {"second_marks_on", m->second_marks_on},
                         {"held_by_another_client", m->held_elsewhere},
                         {"armed_stream_faults", m->stream_faults.size()},
                         {"holders", holders}});
    }
    crates.push_back({{"serial", crate->serial}, {"codes", codes}, {"nkm7", modules}});
  }
  json clients = json::array();
  for (const Session* s : sessions_) clients.push_back(s->Describe());
  std::vector<const FailEntry*> entries;
  entries.reserve(failure_count_);
  for (const auto& [key, list] : failures_) {
    for (const FailEntry& entry : list) entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const FailEntry* a, const FailEntry* b) { return a->order < b->order; });
  // The oldest only, so that a status still fits its reply with the cap full.
  if (entries.size() > kStatusFailFaults) entries.resize(kStatusFailFaults);
  json faults = json::array();
  for (const FailEntry* entry : entries) {
    const FailEntry& f = *entry;
    json j = {{"operation", OperationName(f.command.operation)},
              {"code", f.command.code},
              {"target", TargetJson(f.command.target)}};
    j["remaining"] = f.remaining ? json(*f.remaining) : json("until cleared");
    faults.push_back(j);
  }
  return {{"crates", crates},
          {"clients", clients},
          {"faults", faults},
          {"fail_faults", failure_count_},
          {"armed_faults", ArmedFaults()},
          {"max_armed_faults", kMaxArmedFaults}};
}

}  // namespace nkm::server
