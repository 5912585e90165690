#include "net/stream_budget.h"

#include <algorithm>

#include "nkm/wire/frame.h"
#include "nkm/wire/messages.h"

namespace nkm::server {

namespace {

constexpr std::size_t kBlockFrameBytes =
    wire::kHeaderSize + wire::StreamBlockPayloadLength(wire::kMaxStreamBlockWords);

}  // namespace

std::size_t KeepUpBytes(uint32_t rate, std::size_t budget) {
  const uint64_t wanted =
      std::max<uint64_t>(kBlockFrameBytes, uint64_t{rate} * 8 * kKeepUpTime.count() / 1000);
  return static_cast<std::size_t>(std::min<uint64_t>(wanted, ReservableBytes(budget)));
}

std::size_t UnreservedShare(const BudgetSnapshot& all) {
  const std::size_t left = all.budget - std::min(all.reserved, all.budget);
  const std::size_t unreserved = all.streams > all.reserving ? all.streams - all.reserving : 1;
  return left / unreserved;
}

std::size_t ShareOf(const BudgetSnapshot& all, std::size_t reservation) {
  return std::max(reservation, UnreservedShare(all));
}

bool HasRoomInBudget(const BudgetSnapshot& all, std::size_t held, std::size_t reservation,
                     std::size_t frame_bytes) {
  if (all.held + frame_bytes <= all.budget) return true;
  return held + frame_bytes <= ShareOf(all, reservation);
}

}  // namespace nkm::server
