/*
 * Cuts a stream of words into one window per trigger word while keeping just the recent words.
 * Feed splits what it gets into slices that end at a trigger word, at the last word of the oldest
 * open window or at the time-out; Keep appends each slice to the buffers, and Emit passes a window
 * to the sink as soon as its last word is the newest one kept. The deque of open trigger words and
 * the count of words taken link these steps. Finish comes after the last Feed and hands over what
 * is still open.
 */
#include "event_windows.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "trigger_scan.h"

namespace nkm::trigger {

namespace {
// Below this the kept words would move every few packets.
constexpr std::size_t kMinMargin = std::size_t{1} << 16;
}  // namespace

// The initialisers run in the header's order, so margin_ can use window_ and capacity_ can use
// both. Pre 2 and post 3 give a window of 6, a margin of 65536 and a capacity of 65542 words a
// module. `condition` has been moved from by the time the body runs, so the body reads condition_.
EventWindows::EventWindows(TriggerCondition condition, std::size_t modules,
                           std::size_t trigger_module, uint64_t pre, uint64_t post, uint64_t repeat,
                           uint64_t timeout)
    : condition_(std::move(condition)),
      pre_(pre),
      post_(post),
      repeat_(repeat),
      timeout_(timeout),
      modules_(modules),
      trigger_module_(trigger_module),
      window_(static_cast<std::size_t>(pre + 1 + post)),
      margin_(std::max(window_, kMinMargin)),
      capacity_(window_ + margin_) {
  if (modules_ == 0 || trigger_module_ >= modules_) {
    throw std::invalid_argument("the trigger's module is none of the modules recorded");
  }
  data_.resize(modules_ * capacity_);
  marks_.resize(modules_ * capacity_);
  if (condition_.width) width_scan_.emplace(condition_);
}

bool EventWindows::Feed(const capture::Frames& words, std::size_t scannable, const Sink& sink) {
  if (words.modules() != modules_) {
    throw std::invalid_argument("words of " + std::to_string(words.modules()) +
                                " modules fed to the windows of " + std::to_string(modules_));
  }
  const std::span<const uint32_t> data = words.data(trigger_module_);
  const std::span<const uint32_t> marks = words.marks(trigger_module_);
  scannable = std::min(scannable, data.size());
  std::size_t at = 0;
  while (at < data.size() && !timed_out_) {
    std::size_t end = std::min(data.size(), at + margin_);
    // A window is handed over when its last word came, before later words
    // could push its first out of the buffer.
    if (!open_.empty()) {
      // Never zero, as whole windows left the deque in the slice before. With trigger word 8, post
      // 3 and 10 words taken, the slice may hold 8 + 3 + 1 - 10 = 2 more.
      end = std::min<std::size_t>(end, at + (open_.front() + post_ + 1 - words_));
    }
    const bool timing = timeout_ != 0 && armed();
    if (timing) end = std::min<std::size_t>(end, at + (TimeoutAt() - words_));
    if (armed() && at < scannable) {
      const std::size_t scan_end = std::min(end, scannable);
      // Slices of one feed follow on, so an edge may span two of them; before_ serves just the
      // first.
      const std::optional<uint32_t> before = at == 0 ? before_ : data[at - 1];
      const std::span<const uint32_t> scan_data = data.subspan(at, scan_end - at);
      const std::span<const uint32_t> scan_marks = marks.subspan(at, scan_end - at);
      const std::size_t found =
          at + (width_scan_ ? width_scan_->Find(words_, before, scan_data, scan_marks)
                            : FindTrigger(condition_, before, scan_data, scan_marks));
      if (found < scan_end) {
        const uint64_t trigger_word = words_ + (found - at);
        open_.push_back(trigger_word);
        ++triggers_;
        last_trigger_end_ = trigger_word + 1;
        // The slice ends with the trigger word, so the next one scans from the word after it and
        // overlapping events are found too.
        end = found + 1;
      }
    }
    Keep(words.subspan(at, end - at));
    at = end;
    while (!open_.empty() && open_.front() + post_ + 1 == words_) {
      const uint64_t trigger_word = open_.front();
      open_.pop_front();
      if (!Emit(trigger_word, false, sink)) return false;
    }
    // armed() is asked again because this slice may have brought the last trigger word wanted,
    // after which no time-out applies.
    timed_out_ = timing && armed() && words_ >= TimeoutAt();
  }
  if (scannable < data.size()) {
    before_.reset();
  } else if (!data.empty()) {
    before_ = data.back();
  }
  return true;
}

bool EventWindows::Feed(const capture::Frames& words, std::span<const WordBreak> breaks,
                        const Sink& sink) {
  std::size_t at = 0;
  const auto run = [&](std::size_t end, std::size_t scannable) {
    const bool fed = Feed(words.subspan(at, end - at), scannable, sink);
    at = end;
    return fed;
  };
  for (const WordBreak& place : breaks) {
    if (place.index < at || place.index >= words.size()) continue;
    if (!run(place.index, place.index - at)) return false;
    before_.reset();
    // A bad word goes in alone with nothing scannable: it is kept, so word numbers and windows
    // stay complete, and that feed clears before_ for the word after it.
    if (place.word_bad && !run(place.index + 1, 0)) return false;
  }
  return run(words.size(), words.size() - at);
}

// With post 33000 and timeout 17000, a trigger at word 16384 puts this at 16385 + 33000 = 49385,
// so a trigger at 49152 still counts.
uint64_t EventWindows::TimeoutAt() const {
  // Each window open is whole by then: the time-out never cuts one short.
  return last_trigger_end_ + (triggers_ == 0 ? timeout_ : std::max(timeout_, post_));
}

bool EventWindows::Finish(const Sink& sink) {
  while (!open_.empty()) {
    const uint64_t trigger_word = open_.front();
    open_.pop_front();
    if (!Emit(trigger_word, true, sink)) return false;
  }
  return true;
}

void EventWindows::Keep(const capture::Frames& words) {
  // Feed hands over at most a margin's words at a time, so that the window
  // kept and the new words fit.
  const auto at = [](std::vector<uint32_t>& buffer, std::size_t index) {
    return buffer.begin() + static_cast<std::ptrdiff_t>(index);
  };
  // This happens only when more than a window is kept, since a slice is at most a margin long. The
  // copy therefore goes to a lower index, which std::copy allows even where the ranges overlap.
  if (kept_ + words.size() > capacity_) {
    const std::size_t keep = std::min(kept_, window_);
    for (std::size_t m = 0; m < modules_; ++m) {
      const std::size_t base = m * capacity_;
      std::copy(at(data_, base + kept_ - keep), at(data_, base + kept_), at(data_, base));
      std::copy(at(marks_, base + kept_ - keep), at(marks_, base + kept_), at(marks_, base));
    }
    kept_ = keep;
  }
  for (std::size_t m = 0; m < modules_; ++m) {
    const std::size_t base = m * capacity_;
    std::copy(words.data(m).begin(), words.data(m).end(), at(data_, base + kept_));
    std::copy(words.marks(m).begin(), words.marks(m).end(), at(marks_, base + kept_));
  }
  kept_ += words.size();
  words_ += words.size();
}

bool EventWindows::Emit(uint64_t trigger_word, bool post_short, const Sink& sink) {
  TriggerEvent event;
  // Windows leave in trigger order and this one is already off the deque, so the later triggers
  // still open are subtracted: 4 found with 3 open makes this number 1.
  event.number = triggers_ - open_.size();
  event.trigger_word = trigger_word;
  event.pre_short = trigger_word < pre_;
  event.first_word = event.pre_short ? 0 : trigger_word - pre_;
  event.post_short = post_short;
  // Counted back from the newest word, which is right only if Emit runs before another slice is
  // kept. A stream of 100 words with trigger 80 and pre 1 gives 100 - 79 = 21 words at Finish.
  const auto count = static_cast<std::size_t>(words_ - event.first_word);
  const std::size_t from = kept_ - count;
  // One module's window is the plain case, its stride its length.
  event.words =
      modules_ == 1
          ? capture::Frames(std::span<const uint32_t>(data_).subspan(from, count),
                            std::span<const uint32_t>(marks_).subspan(from, count))
          : capture::Frames(data_.data() + from, marks_.data() + from, count, modules_, capacity_);
  return sink(event);
}

}  // namespace nkm::trigger
