/*
 * Runs one capture from settings to closed files, on words received from modules or on words the
 * caller feeds. With modules the order is Prepare(), StartStream(), Record(), Finish(); with fed
 * words it is Begin(), then Feed() and FeedFault(), then End(). Received words collect in data_
 * and marks_, are checked and scanned for the trigger as they arrive, and go to the writer, the
 * measurement and the callbacks once a packet is in. summary_.words is the stream number of the
 * first word not yet written, and positions are worked out from it. summary_ and progress_ are
 * written under mutex_, so that their copies can be taken meanwhile.
 */
#include "session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "earlier_files.h"
#include "gtkw_save_file.h"
#include "output_target.h"
#include "packet_check.h"
#include "session_error.h"
#include "settings_check.h"
#include "trigger_condition.h"

namespace nkm::session {

namespace {

// A default packet is 50 ms of words: progress and a stop are looked at
// between packets, and at 20 M words/s the two buffers stay at 8 MiB.
constexpr double kDefaultPacketSeconds = 0.05;
// 50 ms at 20 M words/s is 1,000,000 words, just under this cap of 1,048,576, so the cap shortens
// the default packet only at higher rates.
constexpr int32_t kMaxDefaultPacket = 1 << 20;
// A receive never waits longer than this, so that a stop ends the stream at
// once even while a long packet is filling.
constexpr int kReceiveSliceMs = 100;

// Fifteen significant digits without trailing zeros show a rate as a person would type it: 1000
// stays "1000" and 0.1 stays "0.1".
std::string NumberText(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", number);
  return text;
}

// "STEP: NAME (CODE): MESSAGE", with the module library's name and message.
std::string ModuleText(const std::string& step, int32_t code) {
  return step + ": " + NKM7_ResultName(code) + " (" + std::to_string(code) +
         "): " + NKM7_ResultMessage(code);
}

// The serial comes first, followed by the slot when it is above 0; without a serial the slot
// stands alone. With neither, the text depends on whether there is a module at all.
std::string ModuleName(const std::string& crate_serial, int slot, bool module) {
  if (!crate_serial.empty()) {
    return crate_serial + (slot > 0 ? " slot " + std::to_string(slot) : std::string());
  }
  if (slot > 0) return "slot " + std::to_string(slot);
  return module ? "the module" : "the words fed";
}

std::string SourceName(const Settings& settings) {
  if (settings.added.empty()) {
    return ModuleName(settings.crate_serial, settings.slot, settings.module != nullptr);
  }
  std::string slots;
  // Index 0 is the session's first module and index i is added[i - 1], hence the loop to
  // added.size() inclusive. Slot 2 with 3 and 5 added gives "slots 2, 3, 5 in step".
  for (std::size_t i = 0; i <= settings.added.size(); ++i) {
    slots +=
        (i == 0 ? "" : ", ") + std::to_string(i == 0 ? settings.slot : settings.added[i - 1].slot);
  }
  return (settings.crate_serial.empty() ? std::string() : settings.crate_serial + " ") + "slots " +
         slots + " in step";
}

// The start mark reaches every module within a few words of its making; a
// stream that brings none in this long is not on the source's mark line.
constexpr int kStartMarkWaitMs = 2000;
// Faults of modules in step are told as they come, so that a person
// watching knows which module at once; the rest are in the summary.
constexpr uint64_t kFaultNotices = 20;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Text too long for the field is cut and still ends in a zero byte. The size must be at least 1,
// since size - 1 would wrap for 0.
void CopyText(char* out, std::size_t size, const std::string& text) {
  const std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

}  // namespace

// The stop flag is held by reference, as an atomic cannot be copied, so it must outlive the
// session. Without a module modules_ stays empty, which marks a session whose words are fed.
Session::Session(Settings settings, const Callbacks& callbacks, const std::atomic<int32_t>& stop)
    : settings_(std::move(settings)), callbacks_(callbacks), stop_(stop) {
  if (settings_.module == nullptr) return;
  const auto add = [&](TModuleRecord* record, const std::string& serial, int slot) {
    Recorded module;
    module.record = record;
    module.crate_serial = serial;
    module.slot = slot;
    module.name = ModuleName(serial, slot, true);
    modules_.push_back(std::move(module));
  };
  add(settings_.module, settings_.crate_serial, settings_.slot);
  for (const AddedModule& added : settings_.added)
    add(added.module, added.crate_serial, added.slot);
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    // With mark source 0, or a slot that matches none of the modules, source_ keeps its initial
    // value.
    if (settings_.mark_source != 0 && modules_[i].slot == settings_.mark_source) source_ = i;
  }
}

Session::~Session() {
  // A session torn down while its streams run leaves the modules as it found them.
  StopStreams();
}

// Each flag is cleared once its stream or marks are stopped, so the destructor's call after
// Finish() finds nothing left to do. Start failures use it too, when only some of the modules are
// running.
void Session::StopStreams() {
  for (Recorded& module : modules_) {
    if (module.started) NKM7_StopStreamRead(module.record);
    module.started = false;
    // The second marks were switched on for the alignment check alone.
    if (module.second_marks_on) NKM7_StopSecondMark(module.record);
    module.second_marks_on = false;
  }
}

void Session::Notice(const std::string& text) const {
  // The pointer is good only as long as the text, so a receiver that keeps the notice must copy
  // it.
  if (callbacks_.notice != nullptr) callbacks_.notice(callbacks_.notice_user, text.c_str());
}

// The order matters: the rate is known only after the module is configured, the summary and packet
// size depend on that rate, and the outputs are opened last, so that a refused setting or module
// leaves no new file behind.
void Session::Prepare() {
  CheckSettings(settings_, false);
  TModuleRecord& record = *settings_.module;
  const double asked = settings_.rate > 0 ? settings_.rate : record.StreamRate;
  if (InStep()) {
    ConfigureInStep(asked);
  } else {
    Configure(record, SourceName(settings_), asked);
  }
  // Read back from the record, since configuring may replace the rate asked with the nearest one
  // the module has. Everything after this uses the real rate.
  const double rate = record.StreamRate;
  if (rate != asked) {
    Notice(SourceName(settings_) + " runs at " + NumberText(rate) +
           " words/s, the nearest rate it has to the " + NumberText(asked) + " asked");
  }
  PrepareSummary(rate);
  // The default is 50 ms of words, at least 1: 1000 words/s gives 50, while 5 words/s gives 0.25,
  // which rounds to 0 and is raised to 1. A packet is also no longer than the whole capture, so
  // asking for 30 words gives a packet of 30.
  packet_ = static_cast<int32_t>(std::min<uint64_t>(
      settings_.packet > 0
          ? settings_.packet
          : std::clamp<int32_t>(static_cast<int32_t>(std::llround(rate * kDefaultPacketSeconds)), 1,
                                kMaxDefaultPacket),
      summary_.words_asked));
  // A packet's words are due over packet / rate seconds; a packet not whole
  // twice that and a second later is short.
  timeout_ms_ = settings_.timeout_ms > 0
                    ? settings_.timeout_ms
                    : 1000 + static_cast<int>(std::min(2000.0 * packet_ / rate, 600000.0));
  OpenOutputs();
}

void Session::Configure(TModuleRecord& record, const std::string& name, double asked) {
  record.StreamRate = asked;
  if (const int32_t configured = NKM7_Config(&record); configured < 0) {
    module_result_ = configured;
    throw SessionError(NKMC_ERR_MODULE, configured == NKM7_ERR_BAD_RATE
                                            ? ModuleText("rate " + NumberText(asked), configured)
                                            : ModuleText("configuring " + name, configured));
  }
}

// Turns the slot named in a trigger condition into an index in modules_. Slot 0 means the
// condition names none and gives the first module; with fed words, the one slot of the settings is
// accepted as well. Any other slot must belong to a recorded module.
std::size_t Session::TriggerModule(int slot) const {
  if (slot == 0 || (modules_.empty() && slot == settings_.slot)) return 0;
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i].slot == slot) return i;
  }
  throw SessionError(NKMC_ERR_BAD_TRIGGER,
                     "the trigger looks at slot " + std::to_string(slot) +
                         ", which is none of the modules recorded" +
                         (InStep() ? std::string() : ": a slot names a module of several in step"));
}

// Sets up each module for a shared time base: the source makes the marks and puts them out, and
// the others take them from outside. The slots are checked for every module before the first one
// is configured, so a missing slot changes no module.
void Session::ConfigureInStep(double asked) {
  for (const Recorded& module : modules_) {
    if (module.slot == 0) {
      throw SessionError(NKMC_ERR_USAGE,
                         "modules in step are named by their slots: " + module.name + " has none");
    }
  }
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    TModuleRecord& record = *modules_[i].record;
    const int32_t mode = i == source_ ? NKM7_MARK_INTERNAL_OUTPUT : NKM7_MARK_EXTERNAL;
    record.SecondMarkMode = mode;
    record.StartMarkMode = mode;
    Configure(record, modules_[i].name, asked);
    // Compared after configuring, because a module may settle on another rate than the one asked.
    // Word n has to mean the same instant in every module, which differing rates would break.
    if (record.StreamRate != modules_.front().record->StreamRate) {
      throw SessionError(NKMC_ERR_USAGE, modules_[i].name + " runs at " +
                                             NumberText(record.StreamRate) + " words/s and " +
                                             modules_.front().name + " at " +
                                             NumberText(modules_.front().record->StreamRate) +
                                             ": modules in step run at one rate");
    }
  }
}

// The counterpart of Prepare() and StartStream() for fed words: no module is configured and no
// packet buffer is sized, and the rate of the settings is taken as it stands.
void Session::Begin() {
  CheckSettings(settings_, true);
  PrepareSummary(settings_.rate);
  OpenOutputs();
  started_ = Clock::now();
}

// Sets up whatever depends on the rate: file information, measurement, trigger windows, length and
// step check. It must run before OpenOutputs(), which uses format_, info_ and windows_.
void Session::PrepareSummary(double rate) {
  format_ = FormatOf(settings_);
  info_ = capture::CaptureInfo{rate, settings_.crate_serial, settings_.slot, {}, {}};
  info_.compression = settings_.compression.value_or(capture::kDefaultHdf5Compression);
  if (InStep()) {
    // Several modules share the file, so the single slot is cleared and the list of slots takes
    // its place.
    info_.slot = 0;
    for (const Recorded& module : modules_) info_.slots.push_back(module.slot);
  }
  SplitWords(settings_, rate);  // refuses seconds that give files of no word
  if (settings_.measure) {
    measure_.emplace(settings_.measure->lines, settings_.measure->glitch,
                     settings_.measure->histogram);
  }
  StreamSummary summary;
  summary.module = SourceName(settings_);
  summary.rate = rate;
  if (settings_.trigger) {
    const TriggerSettings& t = *settings_.trigger;
    std::string error;
    const auto condition = trigger::ParseTriggerCondition(t.condition, error);
    if (!condition) throw SessionError(NKMC_ERR_BAD_TRIGGER, error);
    // Zero words stands for no timeout, so a real timeout is kept at 1 word or more. At 1000
    // words/s, 0.25 s gives 250 words, and 0.0001 s rounds to 0 and becomes 1.
    const uint64_t timeout_words =
        t.timeout_seconds > 0
            ? std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(t.timeout_seconds * rate)))
            : 0;
    trigger_module_ = TriggerModule(condition->slot);
    // A session with fed words has no entry in modules_ but still one stream of words, hence at
    // least 1.
    windows_.emplace(*condition, std::max<std::size_t>(1, modules_.size()), trigger_module_, t.pre,
                     t.post, t.repeat, timeout_words);
    summary.trigger = TriggerReport{
        t.condition,
        t.pre,
        t.post,
        t.repeat,
        t.timeout_seconds > 0 ? std::optional<double>(t.timeout_seconds) : std::nullopt,
        0,
        {}};
    // The lambda holds this session's address, so the session must stay where it is while windows_
    // can call it.
    sink_ = [this](const trigger::TriggerEvent& event) { return TakeEvent(event); };
  }
  // A triggered session runs until its events are in, or until its length
  // when it has one.
  summary.continuous = settings_.continuous || (settings_.seconds && *settings_.seconds == 0);
  // Continuous comes first, then a word count, then seconds turned into words: 1.5 s at 1000
  // words/s is 1500. With no length given, the largest number stands for no limit, and
  // FinishFiles() tests for that same value.
  summary.words_asked =
      summary.continuous ? std::numeric_limits<uint64_t>::max()
      : settings_.words  ? *settings_.words
      : settings_.seconds
          ? std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*settings_.seconds * rate)))
          : std::numeric_limits<uint64_t>::max();
  if (InStep()) {
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      ModuleReport report;
      report.slot = modules_[i].slot;
      report.mark_source = i == source_;
      summary.modules.push_back(std::move(report));
    }
    // Half a second either side of a mark: marks a second apart are never
    // taken for each other, and a fault is named within a second.
    step_.emplace(modules_.size(), source_, static_cast<uint64_t>(std::llround(rate / 2)));
  }
  // The summary is built aside and moved in whole, so a reader on another thread sees no
  // half-filled one.
  const std::lock_guard lock(mutex_);
  summary_ = std::move(summary);
  progress_.WordsAsked = summary_.words_asked;
}

void Session::OpenOutputs() {
  const bool split = settings_.split_words > 0 || settings_.split_seconds > 0;
  const bool numbered_events = settings_.trigger && settings_.trigger->repeat != 1 &&
                               format_.events == capture::EventFiles::kFileAnEvent;
  if ((split || numbered_events) && !settings_.output.empty() &&
      !capture::IsStreamOrDevice(settings_.output)) {
    // The folder is looked at before any writer opens, so files of this capture cannot be taken
    // for earlier ones.
    if (const std::string note = EarlierFilesNote(settings_.output); !note.empty()) Notice(note);
  }
  if (windows_) {
    // Made even when the output path is empty, because it also fills in the event records for the
    // summary and the callback.
    events_.emplace(format_, settings_.output, info_, settings_.trigger->condition,
                    settings_.trigger->repeat);
  } else if (!settings_.output.empty()) {
    std::string error;
    if (split) {
      const capture::Rotation rotation{SplitWords(settings_, info_.rate), settings_.keep};
      auto files = capture::RotatingWriter::Open(format_, settings_.output, info_, rotation, error);
      // Only a view into the object that writer_ takes over on the next line. It stays null for a
      // capture that is not split, and the progress and summary code tests for that.
      rotating_ = files.get();
      writer_ = std::move(files);
    } else {
      writer_ = capture::OpenCaptureWriter(format_, settings_.output, info_, error);
    }
    // The writer's reason names the file already.
    if (!writer_) throw SessionError(NKMC_ERR_OPEN, error);
  }
  // One save file serves the numbered files of a split or triggered capture
  // too: gtkwave NAME-0001.vcd NAME.gtkw.
  if (std::string error;
      settings_.gtkw && !capture::WriteGtkwSaveFile(settings_.output, info_.slots, error)) {
    throw SessionError(NKMC_ERR_OPEN, error);
  }
}

// Needs the packet size from Prepare(). Each module gets its own run of packet_size() words in the
// two buffers, one run after another, and they must have their size before the first receive
// writes into them.
void Session::StartStream() {
  data_.resize(packet_size() * modules_.size());
  marks_.resize(packet_size() * modules_.size());
  if (InStep()) {
    // A start that fails leaves no stream running: the caller may close the
    // modules as soon as the start returns.
    try {
      StartInStep();
    } catch (...) {
      StopStreams();
      throw;
    }
  } else {
    if (const int32_t started = NKM7_StartStreamRead(settings_.module); started < 0) {
      module_result_ = started;
      throw SessionError(NKMC_ERR_MODULE,
                         ModuleText("starting the stream of " + SourceName(settings_), started));
    }
    modules_.front().started = true;
    started_ = Clock::now();
  }
  // Starting the interval here puts the first progress callback one interval after the start, not
  // at the first packet.
  last_progress_ = Clock::now();
}

// Brings the modules to a common word 0: second marks on, streams running, one start mark from the
// source, then each stream cut at the word that carries it. On return each module holds its first
// words in its buffer, unless a stop or an error ended the wait.
void Session::StartInStep() {
  const auto fail = [&](const std::string& step, const Recorded& module, int32_t code) {
    module_result_ = code;
    throw SessionError(NKMC_ERR_MODULE, ModuleText(step + " " + module.name, code));
  };
  // The modules that take the marks listen before the source makes any, so
  // that every second mark reaches all of them.
  for (std::size_t n = 0; n < modules_.size(); ++n) {
    // Starts one past the source and wraps round, so the source comes last. With three modules and
    // source_ 1 the order is 2, 0, 1.
    const std::size_t i = (source_ + 1 + n) % modules_.size();
    if (const int32_t on = NKM7_StartSecondMark(modules_[i].record); on < 0) {
      fail("switching on the second marks of", modules_[i], on);
    }
    modules_[i].second_marks_on = true;
  }
  for (Recorded& module : modules_) {
    if (const int32_t started = NKM7_StartStreamRead(module.record); started < 0) {
      fail("starting the stream of", module, started);
    }
    module.started = true;
    module.cut = false;
    module.fill = 0;
  }
  // Every stream runs before the start mark, so the mark lands in each.
  if (const int32_t made = NKM7_MakeStartMark(modules_[source_].record); made < 0) {
    fail("making the start mark of", modules_[source_], made);
  }
  // Word 0 of every module is this instant's.
  started_ = Clock::now();
  const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMarkWaitMs + timeout_ms_);
  const auto waiting = [&] {
    return std::any_of(modules_.begin(), modules_.end(), [](const Recorded& m) { return !m.cut; });
  };
  // The modules take turns, each waiting at most one receive slice, so a module without words
  // delays the others by no more than that in a round.
  while (waiting() && !Stopped() && !Ended() && Clock::now() < deadline) {
    for (std::size_t i = 0; i < modules_.size(); ++i) {
      Recorded& module = modules_[i];
      if (module.cut) continue;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Until its cut a module keeps nothing, so each receive writes over the one before, from the
      // start of its run.
      const int32_t received =
          NKM7_Recv(module.record, DataOf(i), MarksOf(i), packet_,
                    static_cast<int32_t>(std::clamp<int64_t>(left, 0, kReceiveSliceMs)));
      if (received < 0) fail("receiving from", module, received);
      if (received > 0) CutAtStartMark(i, static_cast<std::size_t>(received));
    }
  }
  // A stop or a module library error ends the session as soon as it records.
  if (!waiting() || Stopped() || Ended()) return;
  std::string missing;
  for (const Recorded& module : modules_) {
    if (!module.cut)
      missing += (missing.empty() ? "slot " : ", slot ") + std::to_string(module.slot);
  }
  throw SessionError(NKMC_ERR_NOT_IN_STEP,
                     missing + " saw no start mark from slot " +
                         std::to_string(modules_[source_].slot) + " in " +
                         NumberText((kStartMarkWaitMs + timeout_ms_) / 1000.0) +
                         " s: each must be on the mark source's mark line (the layout's "
                         "mark_lines) and plugged into it (nkm-crate-ctl status shows both)");
}

// Drops the words before the start mark and moves the rest to the front. With 8 words received and
// the flag at index 3, words 3 to 7 become words 0 to 4 and fill is 5.
void Session::CutAtStartMark(std::size_t index, std::size_t received) {
  Recorded& module = modules_[index];
  uint32_t* data = DataOf(index);
  uint32_t* marks = MarksOf(index);
  // Every word is checked, those before the cut too, as the check follows
  // the stream's counter from its first word.
  const PacketCheck check =
      CheckPacket(*module.record, std::span(data, received), std::span(marks, received));
  std::size_t at = 0;
  while (at < received && (marks[at] & NKM7_MARK_START_FLAG) == 0) ++at;
  // No start mark in this piece: its words are dropped and their check failures are not counted,
  // as they precede word 0. Only an error of the module library itself ends the session here.
  if (at == received) {
    if (!check.step.empty()) EndByModule(check.step + " of " + module.name, check.result);
    return;
  }
  std::copy(data + at, data + received, data);
  std::copy(marks + at, marks + received, marks);
  module.fill = received - at;
  module.cut = true;
  // A fault in the words kept counts at the first packet, as any other does.
  TakeCheck(index, check, at, 0, step_fault_);
}

// A negative value means no stop was asked for; 0 and above is a stop, with the signal number if
// there was one. A callback that returned nonzero stops the session the same way.
bool Session::Stopped() const {
  return stop_.load(std::memory_order_relaxed) >= 0 || sink_stopped_;
}

// Covers only ends that make further work pointless. A trigger timeout or a stop at a fault is not
// among them, so an error that comes later, such as a failed close, still replaces those.
bool Session::Ended() const {
  return summary_.end == StreamEnd::kError || summary_.end == StreamEnd::kOutputClosed;
}

// The first error wins: once Ended() holds, later ones leave the summary and the result code
// alone.
void Session::EndByModule(const std::string& step, int32_t code) {
  const std::lock_guard lock(mutex_);
  if (Ended()) return;
  summary_.end = StreamEnd::kError;
  summary_.error = ModuleText(step, code);
  module_result_ = code;
  result_ = NKMC_ERR_MODULE;
}

void Session::EndByWriter(const capture::CaptureWriter& writer) {
  const std::lock_guard lock(mutex_);
  if (Ended()) return;
  summary_.end = writer.OutputClosed() ? StreamEnd::kOutputClosed : StreamEnd::kError;
  summary_.error = writer.Error();
  result_ = writer.OutputClosed() ? NKMC_ERR_OUTPUT_CLOSED : NKMC_ERR_WRITE;
}

// A failed event write ends the stream, as a failed write of a plain capture
// does. The first end is the one kept.
void Session::EndByEventOutput() {
  const std::lock_guard lock(mutex_);
  if (Ended()) return;
  summary_.end = events_->OutputClosed() ? StreamEnd::kOutputClosed : StreamEnd::kError;
  summary_.error = events_->Error();
  result_ = events_->OutputClosed() ? NKMC_ERR_OUTPUT_CLOSED : NKMC_ERR_WRITE;
}

// Takes packets until the length is reached, the trigger is done or a packet ends the stream. The
// last packet is cut to what remains: 2500 words asked in packets of 1000 come as 1000, 1000 and
// 500.
void Session::Record() {
  while (summary_.words < summary_.words_asked && !triggered_end_) {
    if (Stopped()) break;
    const auto want =
        static_cast<int32_t>(std::min<uint64_t>(packet_, summary_.words_asked - summary_.words));
    bool fault = false;
    const int32_t got = ReceivePacket(want, fault);
    if (!AfterPacket(want, got, fault)) break;
  }
}

// Fills each module's run up to want words and returns how many words all of them have, which is
// fewer after a timeout, a stop or an error. A module may then hold more than the returned count;
// AfterPacket() keeps that surplus.
int32_t Session::ReceivePacket(int32_t want, bool& fault) {
  // One deadline covers the whole packet, not each receive. At 20 M words/s with the default
  // 1,000,000 words, timeout_ms_ is 1000 + 2000 * 1,000,000 / 20,000,000 = 1100 ms.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  const auto wanted = static_cast<std::size_t>(want);
  // A write that failed or found its reader gone ends the stream before the
  // next packet is waited for, however long that packet takes.
  while (!Stopped() && !Ended() && !triggered_end_) {
    if (std::all_of(modules_.begin(), modules_.end(),
                    [&](const Recorded& m) { return m.fill >= wanted; })) {
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    for (std::size_t i = 0; i < modules_.size() && !Ended(); ++i) {
      Recorded& module = modules_[i];
      if (module.fill >= wanted) continue;
      // Asks only for what this module lacks and places it after what it has. The time left is
      // worked out again for each module and held at 0 or more, since an earlier module's wait may
      // have used it up.
      const int32_t received = NKM7_Recv(
          module.record, DataOf(i) + module.fill, MarksOf(i) + module.fill,
          static_cast<int32_t>(wanted - module.fill),
          static_cast<int32_t>(std::clamp<int64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                  .count(),
              0, kReceiveSliceMs)));
      if (received < 0) {
        EndByModule(InStep() ? "receiving from " + module.name : std::string("receiving"),
                    received);
        break;
      }
      if (received == 0) continue;
      const auto count = static_cast<std::size_t>(received);
      const PacketCheck check =
          CheckPacket(*module.record, std::span(DataOf(i) + module.fill, count),
                      std::span(MarksOf(i) + module.fill, count));
      // The piece begins at the module's old fill, so this comes before fill grows. It also comes
      // before ScanReady(), which must know the breaks in the new words before it scans them for
      // edges.
      TakeCheck(i, check, 0, summary_.words + module.fill, fault);
      module.fill += count;
      ScanReady();
      if (Stopped() || triggered_end_) break;
    }
  }
  return static_cast<int32_t>(std::min(Ready(), wanted));
}

// The slowest module decides: a word counts as ready only when every module has brought it.
std::size_t Session::Ready() const {
  std::size_t ready = modules_.empty() ? 0 : modules_.front().fill;
  for (const Recorded& module : modules_) ready = std::min(ready, module.fill);
  return ready;
}

capture::Frames Session::FramesAt(std::size_t from, std::size_t count) const {
  return capture::Frames(data_.data() + from, marks_.data() + from, count, modules_.size(),
                         packet_size());
}

// Files the faults of one checked piece. Indices in the piece turn into stream words, leaving out
// the first skip words that a start cut removed: with skip 3 and first_word 0, a place at index 7
// is word 4.
void Session::TakeCheck(std::size_t index, const PacketCheck& check, std::size_t skip,
                        uint64_t first_word, bool& fault) {
  const std::optional<std::size_t> module = InStep() ? std::optional(index) : std::nullopt;
  // A failed check that lists no place still counts as a fault. One whose places all lie before
  // skip does not.
  bool found = check.result == NKM7_ERR_DATA_CHECK && check.places.empty();
  std::vector<std::string> notices;
  {
    const std::lock_guard lock(mutex_);
    for (const BadPlace& place : check.places) {
      if (place.index < skip) continue;
      found = true;
      const uint64_t word = first_word + (place.index - skip);
      summary_.AddCheckFailure(word, place.lost, place.in_ring, module);
      if (module && notices_of_faults_ < kFaultNotices) {
        ++notices_of_faults_;
        notices.push_back(
            modules_[index].name + ": data-check failure at word " + std::to_string(word) +
            (place.lost > 0 ? " (" + std::to_string(place.lost) + " words lost before it)"
                            : std::string()));
      }
    }
  }
  // Told outside the lock: whoever is told may read the progress meanwhile.
  for (const std::string& text : notices) Notice(text);
  fault = fault || found;
  // The measurement reads only the first module's words, so breaks in the others do not concern
  // it.
  if (index == 0 && measure_) {
    for (const trigger::WordBreak& place : check.breaks) {
      if (place.index >= skip) measure_breaks_.push_back(first_word + place.index - skip);
    }
  }
  // Here the break's index is a word of the whole stream, not of the piece, because the words may
  // wait for slower modules before they are scanned. ScanReady() turns it back.
  if (index == trigger_module_) {
    for (const trigger::WordBreak& place : check.breaks) {
      if (place.index >= skip) {
        pending_breaks_.push_back(
            {static_cast<std::size_t>(first_word + place.index - skip), place.word_bad});
      }
    }
  }
  if (!check.step.empty()) {
    // Only the first such failure is kept, since nothing from there on may trigger.
    if (index == trigger_module_ && !unscannable_from_) unscannable_from_ = first_word;
    EndByModule(InStep() ? check.step + " of " + modules_[index].name : check.step, check.result);
  }
}

// Passes on the words that every module has by now and that were not scanned before. With
// summary_.words 1000, scanned_ 1040 and 100 words ready, scanning starts at buffer index 40 and
// takes 60 words.
void Session::ScanReady() {
  if (!windows_) return;
  const uint64_t first = summary_.words;
  const uint64_t ready = first + Ready();
  if (ready <= scanned_) return;
  const auto from = static_cast<std::size_t>(scanned_ - first);
  const auto count = static_cast<std::size_t>(ready - scanned_);
  std::vector<trigger::WordBreak> breaks;
  std::size_t kept = 0;
  for (const trigger::WordBreak& place : pending_breaks_) {
    // Breaks past the ready words move to the front of the list and wait for a later scan. Those
    // inside go along with an index relative to the first word scanned.
    if (place.index >= ready) {
      pending_breaks_[kept++] = place;
    } else if (place.index >= scanned_) {
      breaks.push_back({static_cast<std::size_t>(place.index - scanned_), place.word_bad});
    }
  }
  pending_breaks_.resize(kept);
  std::size_t scannable = count;
  // Only words before the failed check may trigger: with scanned_ 1040, a failure at 1060 leaves
  // 20 scannable words, and one at 1040 or earlier leaves none.
  if (unscannable_from_) {
    scannable =
        *unscannable_from_ <= scanned_
            ? 0
            : static_cast<std::size_t>(std::min<uint64_t>(count, *unscannable_from_ - scanned_));
  }
  FeedWindows(FramesAt(from, count), breaks, scannable);
  scanned_ = ready;
}

void Session::FeedWindows(const capture::Frames& frames, std::span<const trigger::WordBreak> breaks,
                          std::size_t scannable) {
  const bool fed = scannable == frames.size() ? windows_->Feed(frames, breaks, sink_)
                                              : windows_->Feed(frames, scannable, sink_);
  // TakeEvent() returns false through the sink when an event could not be written, which is how a
  // write error gets here from inside the scan.
  if (!fed) EndByEventOutput();
  if (windows_->timed_out()) {
    const std::lock_guard lock(mutex_);
    // Only a stream without any other end so far is marked as timed out, so an error just recorded
    // stays.
    if (summary_.end == StreamEnd::kComplete) summary_.end = StreamEnd::kTriggerTimeout;
  }
  triggered_end_ = windows_->done() || windows_->timed_out();
}

// Takes the verdicts on second marks that step_ can give by now and files them in the summary and
// as notices. FinishFiles() calls it once more with at_end set, for what is still open then.
void Session::CheckStep(bool at_end) {
  if (!step_) return;
  const std::vector<OutOfStep> found = step_->Decide(at_end);
  std::vector<std::string> notices;
  std::unique_lock lock(mutex_);
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    summary_.modules[i].second_marks = step_->SecondMarks(i);
    summary_.modules[i].words = summary_.words;
  }
  for (const OutOfStep& out : found) {
    const OutOfStepPlace place{out.word, out.offset, out.source_had_none};
    // Several modules can be off at the same mark. If two miss the one at word 20000, only the
    // first verdict counts as a new mark and the second adds just its module.
    const bool new_mark = !last_out_of_step_ || *last_out_of_step_ != out.word;
    last_out_of_step_ = out.word;
    summary_.AddOutOfStep(out.module, place, new_mark);
    if (notices_of_faults_ < kFaultNotices) {
      ++notices_of_faults_;
      const std::string at = std::to_string(out.word);
      std::string text = modules_[out.module].name + " out of step at word " + at + ": ";
      if (out.source_had_none) {
        text += "a second mark the mark source had none near";
      } else if (!out.offset) {
        text += "no second mark near the mark source's";
      } else {
        const int64_t offset = *out.offset;
        text += "its second mark " + std::to_string(offset < 0 ? -offset : offset) + " words " +
                (offset < 0 ? "earlier" : "later");
      }
      notices.push_back(std::move(text));
    }
  }
  // AfterPacket() picks this up as a fault of the packet. At the end no packet follows that could
  // stop the stream.
  if (!found.empty() && !at_end) step_fault_ = true;
  lock.unlock();
  for (const std::string& text : notices) Notice(text);
}

// Writes a packet's words, keeps each module's surplus and decides whether Record() goes on. Words
// are written before faults are weighed, so a packet that stops the stream is still in the file.
bool Session::AfterPacket(int32_t want, int32_t got, bool fault) {
  // A packet that a stop or an error cut off before its first word is no
  // packet; nor is the rest of one after a triggered session's last event.
  const bool cut_off = Ended() || Stopped() || triggered_end_;
  if (got > 0 || !cut_off) {
    const std::lock_guard lock(mutex_);
    ++summary_.packets;
  }
  const auto count = static_cast<std::size_t>(got);
  std::vector<std::size_t> short_modules;
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    // Must be found before the fills are reduced below, which would make each module look short.
    if (modules_[i].fill < static_cast<std::size_t>(want)) short_modules.push_back(i);
  }
  if (got > 0) {
    // Kept aside because WriteWords() moves summary_.words past this packet, while the step check
    // needs the number of its first word.
    const uint64_t first = summary_.words;
    WriteWords(FramesAt(0, count));
    if (step_) {
      step_->Add(FramesAt(0, count), first);
      CheckStep(false);
    }
  }
  // Words a module brought past the others' go first into its next packet.
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    // If one module stopped at 700 words while another has 1000, 700 are written, and the other's
    // last 300 move to the front with fill 300. Both then go on from the same stream word.
    Recorded& module = modules_[i];
    if (module.fill > count) {
      std::copy(DataOf(i) + count, DataOf(i) + module.fill, DataOf(i));
      std::copy(MarksOf(i) + count, MarksOf(i) + module.fill, MarksOf(i));
    }
    module.fill = module.fill > count ? module.fill - count : 0;
  }
  if (cut_off) return false;
  // Set by CheckStep() for this packet, or by CutAtStartMark() for a fault in the words kept at
  // the start.
  if (step_fault_) {
    step_fault_ = false;
    fault = true;
  }
  if (!short_modules.empty()) {
    std::vector<std::string> notices;
    {
      const std::lock_guard lock(mutex_);
      for (const std::size_t i : short_modules) {
        // summary_.words has already moved past the words written, so it names the first one that
        // is missing.
        summary_.AddShortPacket(summary_.words,
                                InStep() ? std::optional<std::size_t>(i) : std::nullopt);
        if (InStep() && notices_of_faults_ < kFaultNotices) {
          ++notices_of_faults_;
          notices.push_back(modules_[i].name + ": short packet at word " +
                            std::to_string(summary_.words));
        }
      }
    }
    for (const std::string& text : notices) Notice(text);
    fault = true;
  }
  if (fault && !settings_.continue_on_error) {
    const std::lock_guard lock(mutex_);
    summary_.end = StreamEnd::kStoppedAtFault;
    return false;
  }
  UpdateProgress(false);
  return true;
}

// The writer, the measurement and the callback all see summary_.words as the number of the frames'
// first word, so it moves on only in the last step.
void Session::WriteWords(const capture::Frames& frames) {
  if (writer_ && !writer_->Append(frames)) EndByWriter(*writer_);
  if (measure_) MeasureWords(frames.data(0), summary_.words);
  if (callbacks_.words != nullptr) {
    const NKMC_Words words{summary_.words,
                           frames.size(),
                           frames.stride(),
                           static_cast<int32_t>(frames.modules()),
                           0,
                           frames.data(0).data(),
                           frames.marks(0).data()};
    // A nonzero answer asks for a stop; Stopped() then ends the stream after this packet.
    if (callbacks_.words(callbacks_.words_user, &words) != 0) sink_stopped_ = true;
  }
  const std::lock_guard lock(mutex_);
  summary_.AddPacketWords(frames.size(), SecondsSince(started_));
}

// Runs inside windows_->Feed() or windows_->Finish(), by way of sink_. On a failed write it
// returns false without telling the callback or the summary, and event_write_failed_ keeps
// FinishFiles() from asking for further windows.
bool Session::TakeEvent(const trigger::TriggerEvent& event) {
  EventRecord kept;
  if (!events_->Write(event, kept)) {
    event_write_failed_ = true;
    return false;
  }
  if (callbacks_.event != nullptr) {
    // The file name points into kept, so the callback has to come before kept is moved into the
    // summary.
    const NKMC_Event shown{kept.number,
                           kept.trigger_word,
                           kept.first_word,
                           kept.words,
                           kept.trigger_index,
                           event.data().data(),
                           event.marks().data(),
                           kept.pre_short ? 1 : 0,
                           kept.post_short ? 1 : 0,
                           kept.file.c_str(),
                           kept.file_word,
                           static_cast<int32_t>(event.words.modules()),
                           0,
                           event.words.stride()};
    if (callbacks_.event(callbacks_.event_user, &shown) != 0) sink_stopped_ = true;
  }
  const std::lock_guard lock(mutex_);
  summary_.AddEvent(std::move(kept));
  return true;
}

// Refreshes the progress that ProgressCopy() hands out at each call, but calls back only when the
// interval has passed. The finishing call goes through whatever the interval.
void Session::UpdateProgress(bool finishing) {
  NKMC_Progress progress{};
  progress.Words = summary_.words;
  progress.WordsAsked = summary_.words_asked;
  progress.Events = windows_ ? windows_->triggers() : 0;
  progress.Seconds = SecondsSince(started_);
  // The mean rate since the start, and 0 while no time has passed, which avoids a division by
  // zero.
  progress.Rate = progress.Seconds > 0 ? static_cast<double>(summary_.words) / progress.Seconds : 0;
  progress.FaultsSeen =
      summary_.check_failures + summary_.short_packets + summary_.out_of_step > 0 ? 1 : 0;
  progress.Finishing = finishing ? 1 : 0;
  if (rotating_ != nullptr) CopyText(progress.File, sizeof progress.File, rotating_->LastKept());
  {
    const std::lock_guard lock(mutex_);
    progress_ = progress;
  }
  if (callbacks_.progress == nullptr) return;
  const auto now = Clock::now();
  if (!finishing &&
      now - last_progress_ < std::chrono::milliseconds(callbacks_.progress_interval_ms)) {
    return;
  }
  last_progress_ = now;
  callbacks_.progress(callbacks_.progress_user, &progress);
}

void Session::Finish() {
  StopStreams();
  FinishFiles();
}

// Closes in order of dependence: the windows still open may yet write an event, so they finish
// before the event files do, and the reason for the end is settled before the plain writer closes,
// whose error may still replace it.
void Session::FinishFiles() {
  CheckStep(true);
  UpdateProgress(true);
  if (windows_ && !event_write_failed_ && !windows_->Finish(sink_)) EndByEventOutput();
  if (events_ && !events_->Finish()) EndByEventOutput();
  {
    const std::lock_guard lock(mutex_);
    // Words fed without a length end when the caller says so: complete.
    const bool fed_to_end = settings_.module == nullptr && !windows_ &&
                            summary_.words_asked == std::numeric_limits<uint64_t>::max() &&
                            !summary_.continuous && !Stopped();
    // Fewer words than asked, with no other reason on record, means the capture was interrupted. A
    // trigger that has all its events ends early and stays complete.
    if (summary_.end == StreamEnd::kComplete && !triggered_end_ && !fed_to_end &&
        summary_.words < summary_.words_asked) {
      summary_.end = StreamEnd::kInterrupted;
      // When a callback or a caller ended the capture the flag can still be negative, and the
      // summary then shows signal 0.
      summary_.signal = std::max(0, stop_.load(std::memory_order_relaxed));
    }
  }
  if (writer_) {
    // What is left is the last part-chunk of an sr file and the chunks still
    // being compressed: well under a second at the top rate.
    const auto stopped = Clock::now();
    if (!writer_->Finish()) EndByWriter(*writer_);
    const std::lock_guard lock(mutex_);
    summary_.file_complete_seconds = SecondsSince(stopped);
  }
  if (rotating_ != nullptr) {
    const std::lock_guard lock(mutex_);
    summary_.files_written = rotating_->FilesWritten();
    summary_.first_file_kept = rotating_->FirstKept();
    summary_.last_file_kept = rotating_->LastKept();
  }
}

// Feeds the words in pieces with a break between them. For 100 words from word 1000 with breaks at
// 1000 and 1040 it feeds none, breaks, feeds 40, breaks, and feeds the last 60.
void Session::MeasureWords(std::span<const uint32_t> words, uint64_t first_word) {
  std::size_t taken = 0;
  std::size_t at = 0;
  for (; taken < measure_breaks_.size(); ++taken) {
    const uint64_t word = measure_breaks_[taken];
    // A break past these words stays in the list for a later packet.
    if (word >= first_word + words.size()) break;
    const std::size_t index = word > first_word ? static_cast<std::size_t>(word - first_word) : 0;
    // Taking off the smaller of the two keeps the length at 0 when index lies behind at, where a
    // plain difference of unsigned numbers would wrap.
    measure_->Feed(words.subspan(at, index - std::min(index, at)));
    at = std::max(at, index);
    measure_->Break();
  }
  measure_breaks_.erase(measure_breaks_.begin(),
                        measure_breaks_.begin() + static_cast<std::ptrdiff_t>(taken));
  measure_->Feed(words.subspan(at));
}

// Takes the caller's words through the same steps as a received packet, but without a check, as
// the caller reports faults through FeedFault(). marks must be at least as long as data. Once the
// session has ended, further calls change nothing and give the error code again, or NKMC_DONE.
int32_t Session::Feed(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  if (fed_ended_) return Ended() ? result_ : NKMC_DONE;
  if (Stopped() || triggered_end_ || summary_.words >= summary_.words_asked) {
    fed_ended_ = true;
    return NKMC_DONE;
  }
  // Words past the length asked are left out: with 30 still to come, a feed of 100 takes 30.
  const std::size_t count = static_cast<std::size_t>(
      std::min<uint64_t>(data.size(), summary_.words_asked - summary_.words));
  // An empty feed returns before the pending faults are used, so they wait for the next real word.
  if (count == 0) return NKMC_OK;
  data = data.first(count);
  marks = marks.first(count);
  const capture::Frames frames(data, marks);
  // Each fault was told before the words after it: the first word fed here.
  if (windows_) FeedWindows(frames, fed_breaks_, frames.size());
  fed_breaks_.clear();
  {
    const std::lock_guard lock(mutex_);
    ++summary_.packets;
  }
  WriteWords(frames);
  UpdateProgress(false);
  if (Ended()) {
    fed_ended_ = true;
    return result_;
  }
  // The stop comes after the words that follow the fault are written, just as a faulty received
  // packet is written before it stops the stream.
  const bool stop_at_fault = fault_pending_ && !settings_.continue_on_error;
  fault_pending_ = false;
  if (stop_at_fault) {
    const std::lock_guard lock(mutex_);
    summary_.end = StreamEnd::kStoppedAtFault;
  }
  if (stop_at_fault || Stopped() || triggered_end_ || summary_.words >= summary_.words_asked) {
    fed_ended_ = true;
    return NKMC_DONE;
  }
  return NKMC_OK;
}

// Records a fault just before the next word to be fed, whose number is summary_.words. Nothing
// stops here; the next Feed() with words applies the break and decides whether to go on.
void Session::FeedFault(uint64_t lost_words, bool word_bad) {
  {
    const std::lock_guard lock(mutex_);
    summary_.AddCheckFailure(summary_.words, lost_words);
  }
  // Faults told one after another before any word are one break.
  if (measure_ && (measure_breaks_.empty() || measure_breaks_.back() != summary_.words)) {
    measure_breaks_.push_back(summary_.words);
  }
  // The words before and after never make an edge; a bad word itself never
  // triggers either.
  if (fed_breaks_.empty()) {
    fed_breaks_.push_back({0, word_bad});
  } else {
    // Faults merge into one break at index 0, and one bad word among them is enough to keep that
    // word from triggering.
    fed_breaks_.front().word_bad = fed_breaks_.front().word_bad || word_bad;
  }
  fault_pending_ = true;
}

// Fed words have no streams to stop, so only the files are finished.
void Session::End() {
  FinishFiles();
}

// Copied under the lock, so another thread can ask while the capture runs and gets a consistent
// state.
StreamSummary Session::SummaryCopy() const {
  const std::lock_guard lock(mutex_);
  return summary_;
}

NKMC_Progress Session::ProgressCopy() const {
  const std::lock_guard lock(mutex_);
  return progress_;
}

}  // namespace nkm::session
