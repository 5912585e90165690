#include "width_scan.h"

namespace nkm::trigger {

WidthScan::WidthScan(const TriggerCondition& condition)
    : condition_(condition),
      width_(condition.width.value()),
      bit_(uint32_t{1} << condition.width.value().line) {}

bool WidthScan::OthersMeet(std::optional<uint32_t> before, std::span<const uint32_t> data,
                           std::span<const uint32_t> marks, std::size_t index) const {
  const std::optional<uint32_t> last = index == 0 ? before : data[index - 1];
  return last ? condition_.Meets(*last, data[index], marks[index])
              : condition_.edge_mask == 0 && condition_.Meets(data[index], marks[index]);
}

std::size_t WidthScan::Find(uint64_t position, std::optional<uint32_t> before,
                            std::span<const uint32_t> data, std::span<const uint32_t> marks) {
  const std::size_t count = data.size();
  if (count == 0) return 0;
  std::size_t i = 0;
  if (!started_ || !before || position != next_) {
    started_ = true;
    high_ = (data[0] & bit_) != 0;
    run_start_ = position;
    edge_seen_ = false;
  }
  const bool shorter = width_.kind == WidthTest::Kind::kShorter;
  const bool idle = width_.kind == WidthTest::Kind::kIdle;
  while (true) {
    // The run goes on up to the next edge; a scalar loop, as edges on one line
    // are few and its branch is all but always taken.
    const uint32_t level = high_ ? bit_ : 0;
    std::size_t edge = i;
    while (edge < count && (data[edge] & bit_) == level) ++edge;
    // A longer or idle part's word, W words after the run's first, may fall in it.
    if (!shorter && (edge_seen_ || idle) && width_.Fits(high_)) {
      const uint64_t target = run_start_ + width_.words;
      if (target >= position + i && target < position + edge) {
        const auto index = static_cast<std::size_t>(target - position);
        if (OthersMeet(before, data, marks, index)) {
          next_ = position + index + 1;
          return index;
        }
      }
    }
    if (edge == count) break;
    const bool ended_short =
        shorter && edge_seen_ && width_.Fits(high_) && position + edge - run_start_ < width_.words;
    high_ = !high_;
    run_start_ = position + edge;
    edge_seen_ = true;
    if (ended_short && OthersMeet(before, data, marks, edge)) {
      next_ = position + edge + 1;
      return edge;
    }
    i = edge + 1;
  }
  next_ = position + count;
  return count;
}

}  // namespace nkm::trigger
