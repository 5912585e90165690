// One recording: the settings checked, the files opened, the module's stream
// configured and started, each packet received, checked, scanned for the
// trigger and written, the stream stopped and the files finished, and the
// summary kept throughout. Or the words a caller received fed in the same way,
// unchecked. The C ABI's handle holds one; what it reads while the session
// records (the summary, the progress) it reads under the session's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_writer.h"
#include "event_output.h"
#include "event_windows.h"
#include "frames.h"
#include "line_measure.h"
#include "nkmcapture.h"
#include "packet_check.h"
#include "rotating_writer.h"
#include "session_settings.h"
#include "step_check.h"
#include "stream_summary.h"

namespace nkm::session {

class Session {
 public:
  // `stop` holds the signal that asked for a stop (0 for none given), or a
  // negative number while none did; the session only reads it.
  Session(Settings settings, const Callbacks& callbacks, const std::atomic<int32_t>& stop);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Recording a module: Prepare and StartStream throw a SessionError when
  // the session cannot start; Record runs to the session's end, Finish
  // finishes the files and stops the stream.
  void Prepare();
  void StartStream();
  void Record();
  void Finish();

  // Recording words fed: Begin throws as Prepare does.
  void Begin();
  int32_t Feed(std::span<const uint32_t> data, std::span<const uint32_t> marks);
  void FeedFault(uint64_t lost_words, bool word_bad);
  void End();

  // NKMC_OK, or the error that ended the session.
  int32_t result() const { return result_; }
  int32_t module_result() const { return module_result_; }

  // Copies for other threads.
  StreamSummary SummaryCopy() const;
  NKMC_Progress ProgressCopy() const;

  // The measurements, once the session ended; null when it measured nothing.
  const measure::LineMeasure* Measurement() const { return measure_ ? &*measure_ : nullptr; }

 private:
  using Clock = std::chrono::steady_clock;

  // A module the session records: one, or several in step. Its packet's
  // words are at its own stretch of the session's buffers.
  struct Recorded {
    TModuleRecord* record = nullptr;
    std::string crate_serial;
    int slot = 0;
    std::string name;      // "NKM-0001 slot 3"
    std::size_t fill = 0;  // its words in the buffers, from the capture's next word
    bool cut = true;       // its start-marked word came: it is word 0
    bool started = false;
    bool second_marks_on = false;  // switched on by the session, for modules in step
  };

  bool InStep() const { return modules_.size() > 1; }
  // The index of the module of that slot (0: the first); a trigger error for none.
  std::size_t TriggerModule(int slot) const;
  // Configures the module at the rate asked; throws a SessionError when it refuses.
  void Configure(TModuleRecord& record, const std::string& name, double asked);
  void ConfigureInStep(double asked);
  void StartInStep();
  void CutAtStartMark(std::size_t module, std::size_t received);
  void TakeCheck(std::size_t module, const PacketCheck& check, std::size_t skip,
                 uint64_t first_word, bool& fault);
  uint32_t* DataOf(std::size_t module) { return data_.data() + module * packet_size(); }
  uint32_t* MarksOf(std::size_t module) { return marks_.data() + module * packet_size(); }
  std::size_t packet_size() const { return static_cast<std::size_t>(packet_); }
  capture::Frames FramesAt(std::size_t from, std::size_t count) const;
  std::size_t Ready() const;
  void ScanReady();
  void CheckStep(bool at_end);
  void StopStreams();

  void PrepareSummary(double rate);
  void OpenOutputs();
  void Notice(const std::string& text) const;
  bool Stopped() const;
  bool Ended() const;
  void EndByModule(const std::string& step, int32_t code);
  void EndByWriter(const capture::CaptureWriter& writer);
  void EndByEventOutput();

  int32_t ReceivePacket(int32_t want, bool& fault);
  void FeedWindows(const capture::Frames& frames, std::span<const trigger::WordBreak> breaks,
                   std::size_t scannable);
  bool AfterPacket(int32_t want, int32_t got, bool fault);
  void WriteWords(const capture::Frames& frames);
  void MeasureWords(std::span<const uint32_t> words, uint64_t first_word);
  bool TakeEvent(const trigger::TriggerEvent& event);
  void UpdateProgress(bool finishing);
  void FinishFiles();

  Settings settings_;
  Callbacks callbacks_;
  const std::atomic<int32_t>& stop_;
  capture::Format format_ = capture::AllFormats().front();
  capture::CaptureInfo info_;
  int32_t packet_ = 1;
  int timeout_ms_ = 1000;

  std::optional<trigger::EventWindows> windows_;
  trigger::EventWindows::Sink sink_;
  std::optional<EventOutput> events_;
  std::unique_ptr<capture::CaptureWriter> writer_;
  capture::RotatingWriter* rotating_ = nullptr;
  std::vector<Recorded> modules_;
  std::size_t source_ = 0;          // the mark source's index
  std::size_t trigger_module_ = 0;  // the index of the module the trigger looks at
  std::optional<StepCheck> step_;
  std::vector<uint32_t> data_;  // each module's packet at its index times the packet's length
  std::vector<uint32_t> marks_;
  // Where the trigger module's words do not follow on, as words of the
  // capture: breaks, and stretches of words whose check failed, which never
  // trigger; taken as the words are scanned.
  std::vector<trigger::WordBreak> pending_breaks_;
  std::optional<uint64_t> unscannable_from_;  // a module library error: no word past it triggers
  std::optional<uint64_t> last_out_of_step_;
  // Out of step in the packet just written, or a fault in the words kept at
  // the start mark: a fault of the next packet's end.
  bool step_fault_ = false;
  uint64_t scanned_ = 0;  // words of the capture scanned for the trigger
  uint64_t notices_of_faults_ = 0;

  Clock::time_point started_{};
  Clock::time_point last_progress_{};
  bool triggered_end_ = false;
  bool event_write_failed_ = false;
  bool sink_stopped_ = false;
  bool fault_pending_ = false;  // a fed fault, before the words after it
  bool fed_ended_ = false;
  std::vector<trigger::WordBreak> fed_breaks_;
  int32_t result_ = NKMC_OK;
  int32_t module_result_ = 0;
  std::optional<measure::LineMeasure> measure_;
  std::vector<uint64_t> measure_breaks_;  // words of the capture after a break, in order

  mutable std::mutex mutex_;  // guards summary_ and progress_ against the readers
  StreamSummary summary_;
  NKMC_Progress progress_{};
};

}  // namespace nkm::session
