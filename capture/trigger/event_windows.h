// The windows of words around each trigger word, cut from the stream as it
// comes: `pre` words before the trigger word, the word itself, `post` words
// after it. Every trigger word is an event, also one inside the window of the
// event before: windows then overlap and each still holds all of its words.
// The words are kept once, in a buffer of the last pre + 1 + post words (and a
// margin so that they move seldom), whatever the events. Modules recorded in
// step share the stream's word numbers: the condition looks at one module's
// words, and each window holds every module's words at the same indices.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "frames.h"
#include "trigger_condition.h"
#include "width_scan.h"

namespace nkm::trigger {

struct TriggerEvent {
  uint64_t number = 0;        // 1 for the first trigger word, then 2, ...
  uint64_t trigger_word = 0;  // the trigger word's index in the stream (0 is its first)
  uint64_t first_word = 0;    // the window's first word in the stream
  capture::Frames words;      // every module's window, the same words of each
  bool pre_short = false;     // the stream had fewer than `pre` words before the trigger
  bool post_short = false;    // the stream ended before `post` words after it

  uint64_t trigger_index() const { return trigger_word - first_word; }
  std::span<const uint32_t> data(std::size_t module = 0) const { return words.data(module); }
  std::span<const uint32_t> marks(std::size_t module = 0) const { return words.marks(module); }
};

// A place where the trigger module's words do not follow on: the word at `index` has
// no word before it to make an edge with (words were lost there), and with
// `word_bad` it failed its check and neither triggers nor makes an edge with
// the word after it.
struct WordBreak {
  std::size_t index = 0;
  bool word_bad = false;
};

class EventWindows {
 public:
  // Called with each window once it is whole (or the stream ended); false
  // stops the feed (a write error, which the caller keeps).
  using Sink = std::function<bool(const TriggerEvent&)>;

  // Windows of `modules` modules' words, the condition looking at those of
  // module `trigger_module` (0 to modules - 1). `repeat` trigger words are
  // taken, 0 for no end. With a `timeout` (in words, 0 for none) the windows
  // time out when that many words pass without a trigger word, from the
  // start, then from each trigger word's window's end (the timeout counted
  // from the trigger word, or its post words if longer). Pre, post and the
  // timeout count each module's words. A trigger module out of range throws
  // std::invalid_argument, as do words of another number of modules fed.
  EventWindows(TriggerCondition condition, std::size_t modules, std::size_t trigger_module,
               uint64_t pre, uint64_t post, uint64_t repeat, uint64_t timeout = 0);

  // The stream's next words of every module. Only the first `scannable` of
  // the trigger module may trigger: the words after them failed the data
  // check, and the next feed starts with no word before it, so that a lost
  // word makes no edge. False when the sink said so.
  bool Feed(const capture::Frames& words, std::size_t scannable, const Sink& sink);
  // The stream's next words, every good one scanned: the breaks of the
  // trigger module, in order, say where its words do not follow on.
  bool Feed(const capture::Frames& words, std::span<const WordBreak> breaks, const Sink& sink);
  // One module's words.
  bool Feed(std::span<const uint32_t> data, std::span<const uint32_t> marks, std::size_t scannable,
            const Sink& sink) {
    return Feed(capture::Frames(data, marks), scannable, sink);
  }
  bool Feed(std::span<const uint32_t> data, std::span<const uint32_t> marks,
            std::span<const WordBreak> breaks, const Sink& sink) {
    return Feed(capture::Frames(data, marks), breaks, sink);
  }
  // The stream ended: the windows still open go to the sink as they are.
  bool Finish(const Sink& sink);

  // Every trigger word asked for came and its window went to the sink.
  bool done() const { return repeat_ != 0 && triggers_ == repeat_ && open_.empty(); }
  // The time-out passed: words fed after it were not looked at.
  bool timed_out() const { return timed_out_; }
  uint64_t triggers() const { return triggers_; }

 private:
  void Keep(const capture::Frames& words);
  bool Emit(uint64_t trigger_word, bool post_short, const Sink& sink);
  bool armed() const { return repeat_ == 0 || triggers_ < repeat_; }
  // The word count at which the time-out strikes unless a trigger word comes first.
  uint64_t TimeoutAt() const;

  TriggerCondition condition_;
  uint64_t pre_;
  uint64_t post_;
  uint64_t repeat_;
  uint64_t timeout_;
  std::size_t modules_;
  std::size_t trigger_module_;
  std::size_t window_;    // pre + 1 + post: the most words an event needs
  std::size_t margin_;    // words taken in before the kept ones move to the front
  std::size_t capacity_;  // window + margin: each module's words, module m's at m * capacity
  std::vector<uint32_t> data_;
  std::vector<uint32_t> marks_;
  std::size_t kept_ = 0;  // the last `kept_` words of the stream, from each module's index 0
  uint64_t words_ = 0;    // fed so far
  std::optional<uint32_t> before_;       // the trigger module's last word, when it may make an edge
  std::optional<WidthScan> width_scan_;  // for a width part: its line's run across the feeds
  uint64_t triggers_ = 0;
  uint64_t last_trigger_end_ = 0;
  bool timed_out_ = false;
  std::deque<uint64_t> open_;  // the trigger words whose windows are not whole yet
};

}  // namespace nkm::trigger
