// Who gives up stream blocks once the blocks of all connections pass their
// budget (max_stream_bytes).
//
// Dividing the budget evenly among the streams running is not enough: past a
// few hundred streams, or with a small budget, the even share is smaller than
// what a client that keeps up holds anyway (a 10-ms batch being written, the
// next one queued, the spare buffers), and that client would lose words to
// streams nobody reads. So a stream whose client reads reserves what its rate
// needs (KeepUpBytes), and may fill the budget up to that much; past its
// reservation a stream may take only what the reservations leave, so the room
// of a reservation is there whatever the others hold. Once that part is full
// the streams holding more than an even share of it drop their own newest
// blocks down to it. Reservations together take at most half of the budget,
// so the others keep a share of their own.
//
// A block is admitted only if the sum stays within its limit, in the same
// step as it is counted: the blocks all connections hold never pass the
// budget, not while many streams start at once nor while shares shrink.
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
// The most the blocks of all streams may come to once a stream that holds
// `held` bytes and `reservation` (0: none) takes `bytes` more: the budget
// within its reservation, what the reservations leave past it.
std::size_t AdmissionLimit(const BudgetSnapshot& all, std::size_t held, std::size_t reservation,
                           std::size_t bytes);
// Whether that stream may queue a frame of `frame_bytes` more.
bool HasRoomInBudget(const BudgetSnapshot& all, std::size_t held, std::size_t reservation,
                     std::size_t frame_bytes);
// Whether the part of the budget the reservations leave has no room for one
// more whole block: then the streams past their share shed.
bool UnreservedPartFull(const BudgetSnapshot& all);

}  // namespace nkm::server
