/*
 * Builds the crates from the layout and then runs the modules' shared state: who holds each one,
 * its settings, its marks and the error codes injected into calls. A start mark from MakeStartMark
 * and a beat of the second timer both go through Broadcast, which picks the modules the mark
 * reaches, and MarkAtInputs, which flags their running streams and then tells the holding
 * sessions. Releasing, configuring and switching second marks end in UpdateSecondTimer, which
 * alone decides whether the timer runs. Callers hold the simulation's lock; the timer's handler
 * takes it itself.
 */
#include "sim/simulation.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "nkm/wire/crate_facts.h"
#include "nkm/wire/stream_word.h"
#include "sim/session.h"

namespace nkm::server {

namespace {

using json = nlohmann::json;
namespace status = wire::status;

constexpr auto kSecond = std::chrono::seconds(1);

}  // namespace

std::string ModuleName(const Nkm7State& module) {
  return module.crate->serial + " slot " + std::to_string(module.slot);
}

Simulation::Simulation(asio::io_context& io, const Layout& layout, Log& log, bool unthrottled)
    : io_(io), log_(log), unthrottled_(unthrottled), layout_(layout) {
  // Read once, so that the clocks of all crates stand at 0 at the same instant.
  const auto clock = Stream::Clock::now();
  for (const CrateSetup& setup : layout.crates) {
    auto crate = std::make_unique<CrateState>();
    crate->serial = setup.serial;
    crate->clock = clock;
    std::copy(setup.serial.begin(), setup.serial.end(), crate->wire_serial.begin());
    for (std::size_t i = 0; i < wire::kSlotCount; ++i) {
      crate->codes[i] = setup.slots[i].code;
      if (setup.slots[i].code != wire::kCodeNkm7) continue;
      auto module = std::make_unique<Nkm7State>(io_);
      module->crate = crate.get();
      // Slots count from 1 and the arrays from 0: index 0 is slot 1, and the mark lines below go
      // back with slot - 1.
      module->slot = static_cast<uint8_t>(i + 1);
      module->port = setup.slots[i].port;
      module->mark_line = setup.mark_lines ? kNoMarkLine : 0;
      crate->modules[i] = std::move(module);
    }
    if (setup.mark_lines) {
      for (std::size_t line = 0; line < setup.mark_lines->size(); ++line) {
        for (const uint8_t slot : (*setup.mark_lines)[line]) {
          crate->modules[slot - 1]->mark_line = static_cast<int>(line);
        }
      }
    }
    crates_.push_back(std::move(crate));
  }
  // Runs after the crates are built, since a command looks its modules up in crates_. Client 0
  // stands for the layout.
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

// Looks up at most three lists and fires the oldest entry among their fronts. With order 4 armed
// for everywhere and order 2 for this crate, the crate's entry answers. A limited entry armed for
// two calls logs "1 more", then "0 more", and is removed with the second.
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
  // A list in the map is never empty: arming pushes right after creating it, and the code below
  // erases it with its last entry. So front() needs no check, and comparing fronts is enough as
  // each list is in arming order.
  auto oldest = lists[0];
  for (std::size_t i = 1; i < found; ++i) {
    if (lists[i]->second.front().order < oldest->second.front().order) oldest = lists[i];
  }
  FailEntry& entry = oldest->second.front();
  // The code and the log line are taken before pop_front, which destroys the entry they are read
  // from.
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
  // Decided before the session joins the holders, or it would find itself there and be told the
  // module is busy.
  const bool held = !module.holders.empty() || module.held_elsewhere;
  if (module.holders.empty()) {
    // A module nobody holds starts from its defaults.
    module.stream_rate = wire::kDefaultStreamRate;
    module.second_mark_mode = wire::kMarkInternal;
    module.start_mark_mode = wire::kMarkInternal;
    module.second_marks_on = false;
  }
  module.holders.push_back(&session);
  if (module.held_elsewhere) {
    log_.Line("client " + std::to_string(session.id()) +
              ": fault fired: module held by another client (" + ModuleName(module) + ")");
  }
  return held ? status::kModuleBusy : status::kOk;
}

void Simulation::ReleaseModule(Nkm7State& module, Session& session) {
  std::erase(module.holders, &session);
  // The last holder leaving switches second marks off, so the update below stops the timer and the
  // next client finds none running.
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
  // With an external source the module makes no start mark of its own; it then gets one from
  // another module on its line or from a control command.
  if (module.start_mark_mode != wire::kMarkExternal) Broadcast(module, MarkKind::kStart);
}

void Simulation::SetSecondMarks(Nkm7State& module, bool on) {
  module.second_marks_on = on;
  UpdateSecondTimer(module);
}

uint32_t Simulation::ReadPort(Nkm7State& module) {
  // The read counter belongs to the module, so clients sharing it draw from one sequence: if one
  // reads word 0, the other's next read is word 1.
  return PatternWord(module.port, module.port_reads++);
}

void Simulation::HandOverStreamFaults(Nkm7State& module, Stream& stream) {
  for (const StreamFault& fault : module.stream_faults) stream.Arm(fault);
  // Cleared once handed over, so a waiting fault goes to one stream and not again to the next.
  module.stream_faults.clear();
}

namespace {

bool TakesExternal(const Nkm7State& module, MarkKind mark) {
  return mark == MarkKind::kStart
             ? module.start_mark_mode == wire::kMarkExternal
             : module.second_mark_mode == wire::kMarkExternal && module.second_marks_on;
}

}  // namespace

void Simulation::Broadcast(Nkm7State& module, MarkKind mark) {
  std::vector<Nkm7State*> inputs{&module};
  const int32_t source =
      mark == MarkKind::kStart ? module.start_mark_mode : module.second_mark_mode;
  if (source == wire::kMarkInternalOutput && module.mark_line != kNoMarkLine &&
      !module.unplugged_marks) {
    for (const auto& other : module.crate->modules) {
      if (other && other.get() != &module && other->mark_line == module.mark_line &&
          !other->unplugged_marks && TakesExternal(*other, mark)) {
        inputs.push_back(other.get());
      }
    }
  }
  MarkAtInputs(inputs, mark);
}

void Simulation::MarkAtInputs(const std::vector<Nkm7State*>& modules, MarkKind mark) {
  std::vector<Stream::MarkInput> streams;
  for (const Nkm7State* module : modules) {
    for (Session* holder : module->holders) {
      // A skew slips the second marks only, as a module whose clock slipped
      // after its start mark: its start-marked word stays where the others' is.
      const uint64_t late = mark == MarkKind::kSecond ? module->mark_skew : 0;
      if (holder->stream().running()) streams.push_back({&holder->stream(), late});
    }
  }
  // One call with one time for all streams, before any session is told, so the flags share an
  // instant whatever OnMark takes.
  Stream::MarkTogether(std::move(streams),
                       mark == MarkKind::kStart ? wire::kMarkStartFlag : wire::kMarkSecondFlag,
                       Stream::Clock::now());
  for (const Nkm7State* module : modules) {
    // A copy, so the loop stays valid should a session leave the module's holders while it handles
    // the mark.
    const std::vector<Session*> holders = module->holders;
    for (Session* session : holders) session->OnMark(mark);
  }
}

void Simulation::UpdateSecondTimer(Nkm7State& module) {
  const bool should_run = module.second_marks_on && !module.holders.empty() &&
                          module.second_mark_mode != wire::kMarkExternal;
  // Nothing to change leaves the timer alone, so a new stream rate set in mid-second does not
  // shift the beat.
  if (should_run == module.second_timer_running) return;
  module.second_timer_running = should_run;
  // Cancelling cannot recall a handler already queued as expired. Start, stop and start give
  // generations 1, 2 and 3, so a late handler of 1 sees 3 and returns without a second chain of
  // beats.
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
    // The generation is guarded by this lock, so it is compared only once the lock is held.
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
  // Kept as a plain pointer that the control commands follow, so a session must be unregistered
  // before it is destroyed.
  sessions_.push_back(&session);
}

void Simulation::Unregister(Session& session) {
  std::erase(sessions_, &session);
}

}  // namespace nkm::server
