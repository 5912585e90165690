// The simulated crate system every connection shares: the crates and their
// NKM7 modules, the connected sessions, and the injected faults.
//
// Threads: the server runs its io_context on a pool, each connection on a
// strand of its own. Everything here, and each session's protocol state, is
// touched only under mutex(): a connection takes it around the frames it
// feeds its session and around the session's end, a module's second timer
// around its beat. Calls into the simulation expect the caller to hold it.
// The heavy path, a stream's words and their writes, runs outside it (behind
// the stream's own lock), so the lock is held for microseconds at a time and
// every stream has a core of its own. What a session must do because of
// another one (count a mark, a disconnect fault) is run on its own strand; a
// mark's flag goes into the streams at once, under their own locks, so that
// it lands on the word of its instant however late that strand runs.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "nkm/wire/crate_facts.h"
#include "nkm/wire/messages.h"
#include "sim/control_command.h"
#include "sim/layout.h"
#include "sim/log.h"
#include "sim/stream.h"

namespace nkm::server {

class Session;
struct CrateState;

// One NKM7 as its crate holds it: the module's own state, shared by every
// connection that has it open.
struct Nkm7State {
  explicit Nkm7State(asio::io_context& io) : second_timer(io) {}

  CrateState* crate = nullptr;
  uint8_t slot = 0;  // 1 to wire::kSlotCount
  PortPattern port;
  uint64_t port_reads = 0;
  uint32_t stream_rate = wire::kDefaultStreamRate;
  int32_t second_mark_mode = wire::kMarkInternal;
  int32_t start_mark_mode = wire::kMarkInternal;
  bool second_marks_on = false;
  bool held_elsewhere = false;  // the "held by another client" fault
  // The crate's mark line this module's marks go out on (source 1) and come
  // in from (source 2); kNoMarkLine when the layout puts it on none.
  int mark_line = 0;
  bool unplugged_marks = false;  // the fault that cuts it off its line
  uint64_t mark_skew = 0;        // the fault that makes its marks land this many words late
  std::vector<Session*> holders;
  std::vector<StreamFault> stream_faults;  // taken by the next stream that starts
  asio::steady_timer second_timer;
  bool second_timer_running = false;
  uint64_t second_timer_generation = 0;  // tells a stale timer wake-up from the current one
};

inline constexpr int kNoMarkLine = -1;

struct CrateState {
  std::string serial;
  // When the crate's one clock stood at 0: every stream of its modules counts
  // its words on it.
  std::chrono::steady_clock::time_point clock;
  wire::Serial wire_serial{};
  std::array<uint16_t, wire::kSlotCount> codes{};
  std::array<std::unique_ptr<Nkm7State>, wire::kSlotCount> modules;  // set where the code is NKM7
};

// "SERIAL slot N", as the log names a module.
std::string ModuleName(const Nkm7State& module);

class Simulation {
 public:
  // `unthrottled` makes every stream send as fast as its client reads.
  Simulation(asio::io_context& io, const Layout& layout, Log& log, bool unthrottled);
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // Held by whoever touches the simulation or a session's protocol state.
  std::mutex& mutex() { return mutex_; }
  Log& log() { return log_; }
  bool unthrottled() const { return unthrottled_; }
  const std::vector<std::unique_ptr<CrateState>>& crates() const { return crates_; }
  CrateState* FindCrate(const wire::Serial& serial);

  // The injected error code for this call, if a fail fault matches; logs it.
  std::optional<int32_t> TakeFailure(Operation operation, const std::string& crate, uint8_t slot,
                                     uint64_t client);

  // status::kOk, or status::kModuleBusy when someone else holds the module (it
  // is opened all the same).
  int32_t OpenModule(Nkm7State& module, Session& session);
  void ReleaseModule(Nkm7State& module, Session& session);
  void Configure(Nkm7State& module, uint32_t rate, int32_t second_mode, int32_t start_mode);
  void MakeStartMark(Nkm7State& module);
  void SetSecondMarks(Nkm7State& module, bool on);
  uint32_t ReadPort(Nkm7State& module);
  // The stream faults armed on the module before this stream started.
  void HandOverStreamFaults(Nkm7State& module, Stream& stream);

  void Register(Session& session);
  void Unregister(Session& session);

  // Runs one control request (JSON text); the reply's JSON says what happened
  // or what was wrong.
  wire::ControlReply Control(const std::string& text, uint64_t client);
  // Applies one command; `reply` gets the answer's JSON object.
  int32_t Apply(const ControlCommand& command, uint64_t client, nlohmann::json& reply);

 private:
  struct FailEntry {
    uint64_t order = 0;  // when it was armed: of the entries a call matches, the oldest fires
    FailCommand command;
    std::optional<uint32_t> remaining;  // unset: until cleared
  };
  // The entries of one operation and one target (no crate: "", no slot: 0),
  // so that a call looks at the three lists that can match it, not at every
  // fault armed.
  using FailKey = std::tuple<Operation, std::string, uint8_t>;

  // One command each, its target checked already; `client` 0 is the layout.
  int32_t Run(const FailCommand& fail, uint64_t client, nlohmann::json& reply);
  int32_t Run(const WordFaultCommand& word, uint64_t client, nlohmann::json& reply);
  int32_t Run(const StallCommand& stall, uint64_t client, nlohmann::json& reply);
  int32_t Run(const DisconnectCommand& disconnect, uint64_t client, nlohmann::json& reply);
  int32_t Run(const HoldCommand& hold, uint64_t client, nlohmann::json& reply);
  int32_t Run(const ExternalMarkCommand& mark, uint64_t client, nlohmann::json& reply);
  int32_t Run(const SkewCommand& skew, uint64_t client, nlohmann::json& reply);
  int32_t Run(const MarkLineCommand& line, uint64_t client, nlohmann::json& reply);
  int32_t Run(const ClearCommand& clear, uint64_t client, nlohmann::json& reply);
  int32_t Run(const StatusCommand& query, uint64_t client, nlohmann::json& reply);
  // Past kMaxArmedFaults with `places` more: false, and `reply` says so.
  bool HasRoomForFaults(std::size_t places, nlohmann::json& reply) const;
  int32_t ArmStreamFaultOn(const Target& target, const StreamFault& fault, nlohmann::json& reply);

  // A mark the module makes: at its own input, and where its source is 1 at
  // those of the modules on its line whose source is 2.
  void Broadcast(Nkm7State& module, MarkKind mark);
  // The mark at these modules' inputs at one instant: their streams flagged
  // on the word of that instant, their holders' counters counted.
  void MarkAtInputs(const std::vector<Nkm7State*>& modules, MarkKind mark);
  void UpdateSecondTimer(Nkm7State& module);
  void ArmSecondTimer(Nkm7State& module, uint64_t generation);
  std::vector<Nkm7State*> MatchModules(const Target& target);
  // The places a stream fault for these modules would take: each running
  // stream of a holder, or the module itself when none runs.
  static std::size_t StreamFaultPlaces(const std::vector<Nkm7State*>& modules);
  void ArmStreamFault(const std::vector<Nkm7State*>& modules, const StreamFault& fault);
  std::size_t ArmedFaults() const;
  nlohmann::json Status() const;

  std::mutex mutex_;
  asio::io_context& io_;
  Log& log_;
  bool unthrottled_;
  Layout layout_;
  std::vector<std::unique_ptr<CrateState>> crates_;
  std::vector<Session*> sessions_;
  std::map<FailKey, std::deque<FailEntry>> failures_;
  std::size_t failure_count_ = 0;
  uint64_t next_failure_order_ = 0;
};

}  // namespace nkm::server
