#include "event_windows.h"

#include <algorithm>
#include <utility>

#include "trigger_scan.h"

namespace nkm::trigger {

namespace {
// Below this the kept words would move every few packets.
constexpr std::size_t kMinMargin = std::size_t{1} << 16;
}  // namespace

EventWindows::EventWindows(TriggerCondition condition, uint64_t pre, uint64_t post, uint64_t repeat,
                           uint64_t timeout)
    : condition_(std::move(condition)),
      pre_(pre),
      post_(post),
      repeat_(repeat),
      timeout_(timeout),
      window_(static_cast<std::size_t>(pre + 1 + post)),
      margin_(std::max(window_, kMinMargin)),
      data_(window_ + margin_),
      marks_(window_ + margin_) {}

bool EventWindows::Feed(std::span<const uint32_t> data, std::span<const uint32_t> marks,
                        std::size_t scannable, const Sink& sink) {
  scannable = std::min(scannable, data.size());
  std::size_t at = 0;
  while (at < data.size() && !timed_out_) {
    std::size_t end = std::min(data.size(), at + margin_);
    // A window is handed over when its last word came, before later words
    // could push its first out of the buffer.
    if (!open_.empty()) {
      end = std::min<std::size_t>(end, at + (open_.front() + post_ + 1 - words_));
    }
    const bool timing = timeout_ != 0 && armed();
    if (timing) end = std::min<std::size_t>(end, at + (TimeoutAt() - words_));
    if (armed() && at < scannable) {
      const std::size_t scan_end = std::min(end, scannable);
      const std::optional<uint32_t> before = at == 0 ? before_ : data[at - 1];
      const std::size_t found =
          at + FindTrigger(condition_, before, data.subspan(at, scan_end - at),
                           marks.subspan(at, scan_end - at));
      if (found < scan_end) {
        const uint64_t trigger_word = words_ + (found - at);
        open_.push_back(trigger_word);
        ++triggers_;
        last_trigger_end_ = trigger_word + 1;
        end = found + 1;
      }
    }
    Keep(data.subspan(at, end - at), marks.subspan(at, end - at));
    at = end;
    while (!open_.empty() && open_.front() + post_ + 1 == words_) {
      const uint64_t trigger_word = open_.front();
      open_.pop_front();
      if (!Emit(trigger_word, false, sink)) return false;
    }
    timed_out_ = timing && armed() && words_ >= TimeoutAt();
  }
  if (scannable < data.size()) {
    before_.reset();
  } else if (!data.empty()) {
    before_ = data.back();
  }
  return true;
}

bool EventWindows::Feed(std::span<const uint32_t> data, std::span<const uint32_t> marks,
                        std::span<const WordBreak> breaks, const Sink& sink) {
  std::size_t at = 0;
  const auto run = [&](std::size_t end, std::size_t scannable) {
    const bool fed = Feed(data.subspan(at, end - at), marks.subspan(at, end - at), scannable, sink);
    at = end;
    return fed;
  };
  for (const WordBreak& place : breaks) {
    if (place.index < at || place.index >= data.size()) continue;
    if (!run(place.index, place.index - at)) return false;
    before_.reset();
    if (place.word_bad && !run(place.index + 1, 0)) return false;
  }
  return run(data.size(), data.size() - at);
}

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

void EventWindows::Keep(std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  if (kept_ + data.size() > data_.size()) {
    const std::size_t keep = std::min(kept_, window_);
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(kept_ - keep),
              data_.begin() + static_cast<std::ptrdiff_t>(kept_), data_.begin());
    std::copy(marks_.begin() + static_cast<std::ptrdiff_t>(kept_ - keep),
              marks_.begin() + static_cast<std::ptrdiff_t>(kept_), marks_.begin());
    kept_ = keep;
  }
  std::copy(data.begin(), data.end(), data_.begin() + static_cast<std::ptrdiff_t>(kept_));
  std::copy(marks.begin(), marks.end(), marks_.begin() + static_cast<std::ptrdiff_t>(kept_));
  kept_ += data.size();
  words_ += data.size();
}

bool EventWindows::Emit(uint64_t trigger_word, bool post_short, const Sink& sink) {
  TriggerEvent event;
  event.number = triggers_ - open_.size();
  event.trigger_word = trigger_word;
  event.pre_short = trigger_word < pre_;
  event.first_word = event.pre_short ? 0 : trigger_word - pre_;
  event.post_short = post_short;
  const auto count = static_cast<std::size_t>(words_ - event.first_word);
  event.data = std::span<const uint32_t>(data_).subspan(kept_ - count, count);
  event.marks = std::span<const uint32_t>(marks_).subspan(kept_ - count, count);
  return sink(event);
}

}  // namespace nkm::trigger
