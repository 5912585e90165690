// Who gives up stream blocks once the blocks of all connections pass their
// budget (max_stream_bytes).
//
// Dividing the budget evenly among the streams running is not enough: past a
// few hundred streams, or with a small budget, the even share is smaller than
// what a client that keeps up holds anyway (a 10-ms batch being written, the
// next one queued, the spare buffers), and that client would lose words to
// streams nobody reads. So a stream whose client reads reserves what its rate
// needs (KeepUpBytes), and may hold that much whatever the others hold; the
// streams without a reservation share what is left of the budget, and those
// holding more than that share drop their own newest blocks down to it.
// Reservations together take at most half of the budget, so the others keep
// a share of their own.
//
// These are the rules alone, over a snapshot of the shared counters, so that
// they are tested without a socket; the connection keeps the counters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace nkm::server {

// How much of its stream a reading client may fall behind and still lose
// nothing to the others: a pause of a busy machine, several batches.
inline constexpr std::chrono::milliseconds kKeepUpTime{100};

// What a stream at `rate` words/s (0: unthrottled) reserves while its client
// reads: kKeepUpTime of it, at least one whole block frame, and no more than
// the part of `budget` all reservations may take.
std::size_t KeepUpBytes(uint32_t rate, std::size_t budget);

// The part of the budget all reservations together may take.
constexpr std::size_t ReservableBytes(std::size_t budget) {
  return budget / 2;
}

// The shared counters, as read at one moment.
struct BudgetSnapshot {
  std::size_t budget = 0;     // max_stream_bytes
  std::size_t held = 0;       // stream blocks all connections hold
  std::size_t streams = 0;    // streams running
  std::size_t reserving = 0;  // of them, those holding a reservation
  std::size_t reserved = 0;   // their reservations together
};

// What a stream without a reservation may hold past the budget.
std::size_t UnreservedShare(const BudgetSnapshot& all);
// What a stream holding `reservation` (0: none) may hold past the budget.
std::size_t ShareOf(const BudgetSnapshot& all, std::size_t reservation);
// Whether a stream that holds `held` bytes and `reservation` may queue a frame
// of `frame_bytes` more: always while the budget has room for it, past the
// budget up to its share.
bool HasRoomInBudget(const BudgetSnapshot& all, std::size_t held, std::size_t reservation,
                     std::size_t frame_bytes);

}  // namespace nkm::server
