// The control commands: one function each, and the status they report.
#include "sim/simulation.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "nkm/wire/crate_facts.h"
#include "sim/session.h"

namespace nkm::server {

namespace {

using json = nlohmann::json;
namespace status = wire::status;

// The longest text is six characters and the terminator, which fits the eight bytes; code 0x2A
// gives "0x002A".
std::string Hex16(uint16_t code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
  return text;
}

// Writes only the parameters the pattern's kind uses, so a reader must look at "pattern" first to
// know which keys to expect.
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

// A part the target leaves open gets no key, so a target for everywhere is the empty object {} and
// not null.
json TargetJson(const Target& target) {
  json j = json::object();
  if (target.crate) j["crate"] = *target.crate;
  if (target.slot) j["slot"] = *target.slot;
  return j;
}

// Fail faults listed in a status, of fail_faults in all.
constexpr std::size_t kStatusFailFaults = 256;

}  // namespace

// Must count just as ArmStreamFault arms, because the cap is checked with this number beforehand.
// Modules with 0, 1 and 2 running streams need 1 + 1 + 2 = 4 places.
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
    // Waits here until HandOverStreamFaults gives it to a stream, or a clear drops it.
    if (!taken) module->stream_faults.push_back(fault);
  }
}

// Adds up the three places a fault can sit: the fail lists, modules waiting for a stream, and the
// sessions' streams. A handed-over fault leaves its module's list, so it is not counted there as
// well. Only the fail entries have a stored count, which has to change with each entry added or
// removed.
std::size_t Simulation::ArmedFaults() const {
  std::size_t armed = failure_count_;
  for (const auto& crate : crates_) {
    for (const auto& module : crate->modules) armed += module ? module->stream_faults.size() : 0;
  }
  for (Session* session : sessions_) armed += session->stream().armed_faults();
  return armed;
}

// An unset part of the target matches everything, so an empty target yields each NKM7 of each
// crate, in crate and then slot order. Slots without an NKM7 hold null and are skipped. The
// pointers stay good because the crates are only built in the constructor.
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
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // lines turn into an error reply.
  const json request = json::parse(text, nullptr, false);
  std::string error;
  const auto command = request.is_discarded() ? std::nullopt : ParseControlCommand(request, error);
  if (!command) {
    reply.status = status::kBadArgument;
    answer = {{"error", request.is_discarded() ? "the request is not valid JSON" : error}};
  } else {
    reply.status = Apply(*command, client, answer);
  }
  // Whatever a name in the answer holds, the reply is sent, never thrown.
  reply.json = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  // By now the command has taken effect; only its answer is replaced, along with the status.
  if (reply.json.size() > wire::kMaxControlText) {
    reply.status = status::kNoResources;
    reply.json = json{{"error", "the answer is larger than a control reply may be"}}.dump();
  }
  return reply;
}

// Checks the target against the layout before anything changes, so a bad target leaves the
// simulation as it was. Both the layout's faults and the clients' requests come through here.
int32_t Simulation::Apply(const ControlCommand& command, uint64_t client, json& reply) {
  int32_t code = status::kOk;
  // A fail fault is matched by operation, crate and slot alone and needs no module state, while
  // the other commands are held to an NKM7 target.
  const bool needs_nkm7 = !std::holds_alternative<FailCommand>(command);
  if (const std::string problem = CheckTarget(layout_, TargetOf(command), needs_nkm7, code);
      !problem.empty()) {
    reply = {{"error", problem}};
    return code;
  }
  // Set before the command runs: most handlers add their keys to this object, while a refusal or a
  // status replaces it whole.
  reply = {{"ok", true}};
  // The overload of Run is picked by the command's type, so a new alternative in ControlCommand
  // does not compile until it has one.
  return std::visit([&](const auto& each) { return Run(each, client, reply); }, command);
}

// Filling the cap exactly is allowed. If the cap were 100 with 98 armed, a fault needing 2 places
// would pass and one needing 3 would be refused, with nothing armed in either case by this check
// itself.
bool Simulation::HasRoomForFaults(std::size_t places, json& reply) const {
  const std::size_t armed = ArmedFaults();
  if (armed + places <= kMaxArmedFaults) return true;
  reply = {{"error", "too many armed faults: " + std::to_string(armed) + " of at most " +
                         std::to_string(kMaxArmedFaults) + " are armed, this one needs " +
                         std::to_string(places) + " more (clear removes them all)"}};
  return false;
}

int32_t Simulation::Run(const FailCommand& fail, uint64_t, json& reply) {
  if (!HasRoomForFaults(1, reply)) return status::kNoResources;
  const FailKey key{fail.operation, fail.target.crate.value_or(std::string()),
                    fail.target.slot.value_or(0)};
  // The rising order number and the push at the back keep each list oldest first, which
  // TakeFailure relies on. An unset count leaves the entry armed until a clear.
  failures_[key].push_back({next_failure_order_++, fail, fail.count});
  ++failure_count_;
  return status::kOk;
}

int32_t Simulation::Run(const WordFaultCommand& word, uint64_t, json& reply) {
  const StreamFault::Kind kind = word.fault == WordFault::kDrop      ? StreamFault::Kind::kDrop
                                 : word.fault == WordFault::kCorrupt ? StreamFault::Kind::kCorrupt
                                                                     : StreamFault::Kind::kGlitch;
  // The third field is the duration that a stall fills in; a word fault has none, so it is 0.
  const StreamFault fault{kind, word.after, 0, word.line};
  return ArmStreamFaultOn(word.target, fault, reply);
}

int32_t Simulation::Run(const StallCommand& stall, uint64_t, json& reply) {
  return ArmStreamFaultOn(stall.target,
                          StreamFault{StreamFault::Kind::kStall, stall.after, stall.ms}, reply);
}

// All or nothing: a fault for many modules is not armed on some of them.
int32_t Simulation::ArmStreamFaultOn(const Target& target, const StreamFault& fault, json& reply) {
  const std::vector<Nkm7State*> modules = MatchModules(target);
  if (!HasRoomForFaults(StreamFaultPlaces(modules), reply)) return status::kNoResources;
  ArmStreamFault(modules, fault);
  // Counts modules, not places: one module with two running streams is reported as 1 although the
  // fault was armed twice.
  reply["modules"] = modules.size();
  return status::kOk;
}

// Without a crate in the target every session but the control ones matches. With a crate, the
// session must have that crate or a module of it open; with a slot too, it must have that very
// module open, so a client that only opened the crate is left alone.
int32_t Simulation::Run(const DisconnectCommand& disconnect, uint64_t client, json& reply) {
  const Target& target = disconnect.target;
  const std::string by = client == 0 ? "layout" : "client " + std::to_string(client);
  std::vector<Session*> victims;
  for (Session* session : sessions_) {
    // Control sessions are spared, so a control client does not cut its own connection before its
    // reply.
    if (session->is_control()) continue;
    const Nkm7State* module = session->module();
    // A module client's crate is found through its module, a crate client's directly; null means
    // neither is open, which only a target without a crate matches.
    const CrateState* crate = module != nullptr ? module->crate : session->crate();
    const bool matches =
        !target.crate || (crate != nullptr && crate->serial == *target.crate &&
                          (!target.slot || (module != nullptr && module->slot == *target.slot)));
    // Gathered first and disconnected afterwards, so that a session ending at once cannot change
    // sessions_ while it is being walked.
    if (matches) victims.push_back(session);
  }
  std::size_t closed = 0;
  for (Session* session : victims) {
    // One that an earlier disconnect is closing is not closed, nor counted, twice.
    if (!session->DisconnectByFault()) continue;
    ++closed;
    log_.Line("client " + std::to_string(session->id()) + ": fault fired: disconnect (" +
              DescribeTarget(target) + ", by " + by + ")");
  }
  reply["closed"] = closed;
  return status::kOk;
}

int32_t Simulation::Run(const HoldCommand& hold, uint64_t, json& reply) {
  const std::vector<Nkm7State*> modules = MatchModules(hold.target);
  // Only sets the flag: present holders keep the module, and later opens are answered as busy,
  // though still carried out, until a clear.
  for (Nkm7State* module : modules) module->held_elsewhere = true;
  reply["modules"] = modules.size();
  return status::kOk;
}

int32_t Simulation::Run(const ExternalMarkCommand& mark, uint64_t, json& reply) {
  const bool start = mark.mark == MarkKind::kStart;
  std::vector<Nkm7State*> counted;
  for (Nkm7State* module : MatchModules(mark.target)) {
    // The same condition as TakesExternal, but the mark line plays no part: a module on no line,
    // or unplugged from it, still counts this mark.
    const bool counts =
        start ? module->start_mark_mode == wire::kMarkExternal
              : module->second_mark_mode == wire::kMarkExternal && module->second_marks_on;
    std::string line = std::string("fault fired: external ") + (start ? "start" : "second") +
                       " mark at " + ModuleName(*module);
    if (!counts) {
      line += start ? ", not counted: its source is internal"
                    : ", not counted: its source is internal or second marks are off";
    }
    log_.Line(line);
    if (counts) counted.push_back(module);
  }
  // At the inputs of all of them at once, as one pulse on a cable would be.
  MarkAtInputs(counted, mark.mark);
  // The number of modules that took the mark, not of sessions or streams; a module nobody holds
  // can be among them.
  reply["counted"] = counted.size();
  return status::kOk;
}

int32_t Simulation::Run(const SkewCommand& skew, uint64_t, json& reply) {
  const std::vector<Nkm7State*> modules = MatchModules(skew.target);
  // Replaces an earlier skew instead of adding to it, so 0 words takes it away. MarkAtInputs reads
  // it at each second mark.
  for (Nkm7State* module : modules) module->mark_skew = skew.words;
  reply["modules"] = modules.size();
  return status::kOk;
}

int32_t Simulation::Run(const MarkLineCommand& line, uint64_t, json& reply) {
  const std::vector<Nkm7State*> modules = MatchModules(line.target);
  // Cuts both directions, as Broadcast checks the flag on the sender and on each listener. The
  // module's own marks still reach its own input.
  for (Nkm7State* module : modules) module->unplugged_marks = !line.plugged;
  reply["modules"] = modules.size();
  return status::kOk;
}

// Lifts the faults from all the places they are kept: the fail lists, the modules and the
// sessions' streams. Module settings, holders and marks already counted stay as they are.
int32_t Simulation::Run(const ClearCommand&, uint64_t, json&) {
  failures_.clear();
  failure_count_ = 0;
  for (Nkm7State* module : MatchModules({})) {
    module->held_elsewhere = false;
    module->unplugged_marks = false;
    module->mark_skew = 0;
    module->stream_faults.clear();
  }
  for (Session* session : sessions_) session->stream().ClearFaults();
  return status::kOk;
}

int32_t Simulation::Run(const StatusCommand&, uint64_t, json& reply) {
  // Replaces the object Apply prepared, so a status answer carries no "ok" key.
  reply = Status();
  return status::kOk;
}

json Simulation::Status() const {
  json crates = json::array();
  for (const auto& crate : crates_) {
    json codes = json::array();
    json modules = json::array();
    for (std::size_t i = 0; i < wire::kSlotCount; ++i) {
      // Every slot has an entry in "codes", but "nkm7" lists only slots with a module, so a reader
      // must go by its "slot" and not by position.
      codes.push_back(Hex16(crate->codes[i]));
      const Nkm7State* m = crate->modules[i].get();
      if (m == nullptr) continue;
      json holders = json::array();
      for (const Session* s : m->holders) holders.push_back(s->id());
      modules.push_back(
          {{"slot", m->slot},
           {"port", PatternJson(m->port)},
           {"stream_rate", m->stream_rate},
           {"second_mark_mode", m->second_mark_mode},
           {"start_mark_mode", m->start_mark_mode},
           {"second_marks_on", m->second_marks_on},
           {"held_by_another_client", m->held_elsewhere},
           {"mark_line", m->mark_line == kNoMarkLine ? json(nullptr) : json(m->mark_line)},
           {"marks_unplugged", m->unplugged_marks},
           {"mark_skew_words", m->mark_skew},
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
  // The map yields entries by operation and target, so they are sorted by arming order before the
  // list is cut. The pointers hold because nothing changes the lists meanwhile.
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
    // Either a number or a text, so a client must check the type before it counts with it.
    j["remaining"] = f.remaining ? json(*f.remaining) : json("until cleared");
    faults.push_back(j);
  }
  // The full count goes out beside the shortened list: with 300 fail faults armed, "faults" has
  // 256 entries and "fail_faults" says 300. "armed_faults" also includes the stream faults and is
  // what the cap applies to.
  return {{"crates", crates},
          {"clients", clients},
          {"faults", faults},
          {"fail_faults", failure_count_},
          {"armed_faults", ArmedFaults()},
          {"max_armed_faults", kMaxArmedFaults}};
}

}  // namespace nkm::server
