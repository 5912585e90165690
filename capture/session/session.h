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
#include "nkmcapture.h"
#include "rotating_writer.h"
#include "session_settings.h"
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

 private:
  using Clock = std::chrono::steady_clock;

  void PrepareSummary(double rate);
  void OpenOutputs();
  void Notice(const std::string& text) const;
  bool Stopped() const;
  bool Ended() const;
  void EndByModule(const std::string& step, int32_t code);
  void EndByWriter(const capture::CaptureWriter& writer);
  void EndByEventOutput();

  int32_t ReceivePacket(int32_t want, bool& fault);
  void CheckWords(std::size_t offset, std::size_t count, bool& fault,
                  std::vector<trigger::WordBreak>& breaks, std::size_t& scannable);
  void ScanWords(std::size_t offset, std::size_t count,
                 const std::vector<trigger::WordBreak>& breaks, std::size_t scannable);
  bool AfterPacket(int32_t want, int32_t got, bool fault);
  void WriteWords(std::span<const uint32_t> data, std::span<const uint32_t> marks);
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
  std::vector<uint32_t> data_;
  std::vector<uint32_t> marks_;
  bool stream_started_ = false;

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

  mutable std::mutex mutex_;  // guards summary_ and progress_ against the readers
  StreamSummary summary_;
  NKMC_Progress progress_{};
};

}  // namespace nkm::session
