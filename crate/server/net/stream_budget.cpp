/*
 * Works out, from one snapshot of the shared counters, what a stream may reserve, add and keep.
 * KeepUpBytes sizes a reservation, and HasRoomInBudget tests a new frame against AdmissionLimit.
 * UnreservedPartFull and ShareOf tell when and how far a stream sheds.
 */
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
  // Without the cap on reserved the unsigned difference would wrap; likewise a divisor of 1
  // replaces 0 when every stream reserves.
  const std::size_t left = all.budget - std::min(all.reserved, all.budget);
  const std::size_t unreserved = all.streams > all.reserving ? all.streams - all.reserving : 1;
  return left / unreserved;
}

std::size_t ShareOf(const BudgetSnapshot& all, std::size_t reservation) {
  return std::max(reservation, UnreservedShare(all));
}

std::size_t AdmissionLimit(const BudgetSnapshot& all, std::size_t held, std::size_t reservation,
                           std::size_t bytes) {
  // With budget 100 and 40 reserved, a stream within its reservation may bring the sum to 100,
  // others only to 60.
  if (held + bytes <= reservation) return all.budget;
  return all.budget - std::min(all.reserved, all.budget);
}

bool HasRoomInBudget(const BudgetSnapshot& all, std::size_t held, std::size_t reservation,
                     std::size_t frame_bytes) {
  return all.held + frame_bytes <= AdmissionLimit(all, held, reservation, frame_bytes);
}

bool UnreservedPartFull(const BudgetSnapshot& all) {
  return all.held + kBlockFrameBytes > all.budget - std::min(all.reserved, all.budget);
}

}  // namespace nkm::server
