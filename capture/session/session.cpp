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
constexpr int32_t kMaxDefaultPacket = 1 << 20;
// A receive never waits longer than this, so that a stop ends the stream at
// once even while a long packet is filling.
constexpr int kReceiveSliceMs = 100;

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

std::string SourceName(const Settings& settings) {
  if (!settings.crate_serial.empty()) {
    return settings.crate_serial +
           (settings.slot > 0 ? " slot " + std::to_string(settings.slot) : std::string());
  }
  if (settings.slot > 0) return "slot " + std::to_string(settings.slot);
  return settings.module != nullptr ? "the module" : "the words fed";
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void CopyText(char* out, std::size_t size, const std::string& text) {
  const std::size_t length = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
}

}  // namespace

Session::Session(Settings settings, const Callbacks& callbacks, const std::atomic<int32_t>& stop)
    : settings_(std::move(settings)), callbacks_(callbacks), stop_(stop) {}

Session::~Session() {
  // A session torn down while its stream runs leaves the module as it found it.
  if (stream_started_ && settings_.module != nullptr) NKM7_StopStreamRead(settings_.module);
}

void Session::Notice(const std::string& text) const {
  if (callbacks_.notice != nullptr) callbacks_.notice(callbacks_.notice_user, text.c_str());
}

void Session::Prepare() {
  CheckSettings(settings_, false);
  TModuleRecord& record = *settings_.module;
  const double asked = settings_.rate > 0 ? settings_.rate : record.StreamRate;
  record.StreamRate = asked;
  if (const int32_t configured = NKM7_Config(&record); configured < 0) {
    module_result_ = configured;
    throw SessionError(NKMC_ERR_MODULE,
                       configured == NKM7_ERR_BAD_RATE
                           ? ModuleText("rate " + NumberText(asked), configured)
                           : ModuleText("configuring " + SourceName(settings_), configured));
  }
  const double rate = record.StreamRate;
  if (rate != asked) {
    Notice(SourceName(settings_) + " runs at " + NumberText(rate) +
           " words/s, the nearest rate it has to the " + NumberText(asked) + " asked");
  }
  PrepareSummary(rate);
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

void Session::Begin() {
  CheckSettings(settings_, true);
  PrepareSummary(settings_.rate);
  OpenOutputs();
  started_ = Clock::now();
}

void Session::PrepareSummary(double rate) {
  format_ = FormatOf(settings_);
  info_ = capture::CaptureInfo{rate, settings_.crate_serial, settings_.slot, {}, {}};
  SplitWords(settings_, rate);  // refuses seconds that give files of no word
  StreamSummary summary;
  summary.module = SourceName(settings_);
  summary.rate = rate;
  if (settings_.trigger) {
    const TriggerSettings& t = *settings_.trigger;
    std::string error;
    const auto condition = trigger::ParseTriggerCondition(t.condition, error);
    if (!condition) throw SessionError(NKMC_ERR_BAD_TRIGGER, error);
    const uint64_t timeout_words =
        t.timeout_seconds > 0
            ? std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(t.timeout_seconds * rate)))
            : 0;
    windows_.emplace(*condition, 1, 0, t.pre, t.post, t.repeat, timeout_words);
    summary.trigger = TriggerReport{
        t.condition,
        t.pre,
        t.post,
        t.repeat,
        t.timeout_seconds > 0 ? std::optional<double>(t.timeout_seconds) : std::nullopt,
        0,
        {}};
    sink_ = [this](const trigger::TriggerEvent& event) { return TakeEvent(event); };
  }
  // A triggered session runs until its events are in, or until its length
  // when it has one.
  summary.continuous = settings_.continuous || (settings_.seconds && *settings_.seconds == 0);
  summary.words_asked =
      summary.continuous ? std::numeric_limits<uint64_t>::max()
      : settings_.words  ? *settings_.words
      : settings_.seconds
          ? std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*settings_.seconds * rate)))
          : std::numeric_limits<uint64_t>::max();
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
    if (const std::string note = EarlierFilesNote(settings_.output); !note.empty()) Notice(note);
  }
  if (windows_) {
    events_.emplace(format_, settings_.output, info_, settings_.trigger->condition,
                    settings_.trigger->repeat);
  } else if (!settings_.output.empty()) {
    std::string error;
    if (split) {
      const capture::Rotation rotation{SplitWords(settings_, info_.rate), settings_.keep};
      auto files = capture::RotatingWriter::Open(format_, settings_.output, info_, rotation, error);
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
  if (std::string error; settings_.gtkw && !capture::WriteGtkwSaveFile(settings_.output, error)) {
    throw SessionError(NKMC_ERR_OPEN, error);
  }
}

void Session::StartStream() {
  data_.resize(static_cast<std::size_t>(packet_));
  marks_.resize(static_cast<std::size_t>(packet_));
  if (const int32_t started = NKM7_StartStreamRead(settings_.module); started < 0) {
    module_result_ = started;
    throw SessionError(NKMC_ERR_MODULE,
                       ModuleText("starting the stream of " + SourceName(settings_), started));
  }
  stream_started_ = true;
  started_ = Clock::now();
  last_progress_ = started_;
}

bool Session::Stopped() const {
  return stop_.load(std::memory_order_relaxed) >= 0 || sink_stopped_;
}

bool Session::Ended() const {
  return summary_.end == StreamEnd::kError || summary_.end == StreamEnd::kOutputClosed;
}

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

int32_t Session::ReceivePacket(int32_t want, bool& fault) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  int32_t got = 0;
  // A write that failed or found its reader gone ends the stream before the
  // next packet is waited for, however long that packet takes.
  while (got < want && !Stopped() && !Ended() && !triggered_end_) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const int32_t received =
        NKM7_Recv(settings_.module, data_.data() + got, marks_.data() + got, want - got,
                  static_cast<int32_t>(std::min<int64_t>(left, kReceiveSliceMs)));
    if (received < 0) {
      EndByModule("receiving", received);
      break;
    }
    if (received == 0) continue;
    std::vector<trigger::WordBreak> breaks;
    std::size_t scannable = 0;
    const auto offset = static_cast<std::size_t>(got);
    const auto count = static_cast<std::size_t>(received);
    CheckWords(offset, count, fault, breaks, scannable);
    ScanWords(offset, count, breaks, scannable);
    got += received;
  }
  return got;
}

void Session::CheckWords(std::size_t offset, std::size_t count, bool& fault,
                         std::vector<trigger::WordBreak>& breaks, std::size_t& scannable) {
  const PacketCheck check = CheckPacket(*settings_.module, std::span(data_.data() + offset, count),
                                        std::span(marks_.data() + offset, count));
  scannable = check.scannable;
  breaks = check.breaks;
  if (!check.places.empty() || check.result == NKM7_ERR_DATA_CHECK) fault = true;
  {
    const std::lock_guard lock(mutex_);
    const uint64_t first = summary_.words + offset;
    for (const BadPlace& place : check.places) {
      summary_.AddCheckFailure(first + place.index, place.lost, place.in_ring);
    }
  }
  if (!check.step.empty()) EndByModule(check.step, check.result);
}

void Session::ScanWords(std::size_t offset, std::size_t count,
                        const std::vector<trigger::WordBreak>& breaks, std::size_t scannable) {
  if (!windows_) return;
  const auto data = std::span<const uint32_t>(data_.data() + offset, count);
  const auto marks = std::span<const uint32_t>(marks_.data() + offset, count);
  const bool fed = scannable == count ? windows_->Feed(data, marks, breaks, sink_)
                                      : windows_->Feed(data, marks, scannable, sink_);
  if (!fed) EndByEventOutput();
  if (windows_->timed_out()) {
    const std::lock_guard lock(mutex_);
    if (summary_.end == StreamEnd::kComplete) summary_.end = StreamEnd::kTriggerTimeout;
  }
  triggered_end_ = windows_->done() || windows_->timed_out();
}

bool Session::AfterPacket(int32_t want, int32_t got, bool fault) {
  // A packet that a stop or an error cut off before its first word is no
  // packet; nor is the rest of one after a triggered session's last event.
  const bool cut_off = Ended() || Stopped() || triggered_end_;
  if (got > 0 || !cut_off) {
    const std::lock_guard lock(mutex_);
    ++summary_.packets;
  }
  if (got > 0) {
    const auto count = static_cast<std::size_t>(got);
    WriteWords(std::span(data_.data(), count), std::span(marks_.data(), count));
  }
  if (cut_off) return false;
  if (got < want) {
    const std::lock_guard lock(mutex_);
    summary_.AddShortPacket(summary_.words);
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

void Session::WriteWords(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  if (writer_ && !writer_->Append(data, marks)) EndByWriter(*writer_);
  const std::lock_guard lock(mutex_);
  summary_.AddPacketWords(data.size(), SecondsSince(started_));
}

bool Session::TakeEvent(const trigger::TriggerEvent& event) {
  EventRecord kept;
  if (!events_->Write(event, kept)) {
    event_write_failed_ = true;
    return false;
  }
  if (callbacks_.event != nullptr) {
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

void Session::UpdateProgress(bool finishing) {
  NKMC_Progress progress{};
  progress.Words = summary_.words;
  progress.WordsAsked = summary_.words_asked;
  progress.Events = windows_ ? windows_->triggers() : 0;
  progress.Seconds = SecondsSince(started_);
  progress.Rate = progress.Seconds > 0 ? static_cast<double>(summary_.words) / progress.Seconds : 0;
  progress.FaultsSeen = summary_.check_failures + summary_.short_packets > 0 ? 1 : 0;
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
  if (stream_started_) {
    NKM7_StopStreamRead(settings_.module);
    stream_started_ = false;
  }
  FinishFiles();
}

void Session::FinishFiles() {
  UpdateProgress(true);
  if (windows_ && !event_write_failed_ && !windows_->Finish(sink_)) EndByEventOutput();
  if (events_ && !events_->Finish()) EndByEventOutput();
  {
    const std::lock_guard lock(mutex_);
    // Words fed without a length end when the caller says so: complete.
    const bool fed_to_end = settings_.module == nullptr && !windows_ &&
                            summary_.words_asked == std::numeric_limits<uint64_t>::max() &&
                            !summary_.continuous && !Stopped();
    if (summary_.end == StreamEnd::kComplete && !triggered_end_ && !fed_to_end &&
        summary_.words < summary_.words_asked) {
      summary_.end = StreamEnd::kInterrupted;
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

int32_t Session::Feed(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  if (fed_ended_) return Ended() ? result_ : NKMC_DONE;
  if (Stopped() || triggered_end_ || summary_.words >= summary_.words_asked) {
    fed_ended_ = true;
    return NKMC_DONE;
  }
  const std::size_t count = static_cast<std::size_t>(
      std::min<uint64_t>(data.size(), summary_.words_asked - summary_.words));
  if (count == 0) return NKMC_OK;
  data = data.first(count);
  marks = marks.first(count);
  if (windows_) {
    // Each fault was told before the words after it: the first word fed here.
    if (!windows_->Feed(data, marks, fed_breaks_, sink_)) EndByEventOutput();
    if (windows_->timed_out()) {
      const std::lock_guard lock(mutex_);
      if (summary_.end == StreamEnd::kComplete) summary_.end = StreamEnd::kTriggerTimeout;
    }
    triggered_end_ = windows_->done() || windows_->timed_out();
  }
  fed_breaks_.clear();
  {
    const std::lock_guard lock(mutex_);
    ++summary_.packets;
  }
  WriteWords(data, marks);
  UpdateProgress(false);
  if (Ended()) {
    fed_ended_ = true;
    return result_;
  }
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

void Session::FeedFault(uint64_t lost_words, bool word_bad) {
  {
    const std::lock_guard lock(mutex_);
    summary_.AddCheckFailure(summary_.words, lost_words);
  }
  // The words before and after never make an edge; a bad word itself never
  // triggers either.
  if (fed_breaks_.empty()) {
    fed_breaks_.push_back({0, word_bad});
  } else {
    fed_breaks_.front().word_bad = fed_breaks_.front().word_bad || word_bad;
  }
  fault_pending_ = true;
}

void Session::End() {
  FinishFiles();
}

StreamSummary Session::SummaryCopy() const {
  const std::lock_guard lock(mutex_);
  return summary_;
}

NKMC_Progress Session::ProgressCopy() const {
  const std::lock_guard lock(mutex_);
  return progress_;
}

}  // namespace nkm::session
