// Who may queue stream blocks within the budget: a reader beside hundreds of
// streams nobody reads keeps room for what its rate needs, the unread streams
// share what is left, and nothing is admitted past the budget.
#include "net/stream_budget.h"

#include <gtest/gtest.h>

#include "nkm/wire/frame.h"
#include "nkm/wire/messages.h"

namespace nkm::server {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr uint32_t kFullRate = 20000000;
constexpr std::size_t kBlockFrame =
    wire::kHeaderSize + wire::StreamBlockPayloadLength(wire::kMaxStreamBlockWords);
// What a client that keeps up at the full rate holds: a 10-ms batch being
// written, the next one queued and the spare buffers.
constexpr std::size_t kFullRateBatch = std::size_t{20000000} * 8 / 100;
constexpr std::size_t kKeptUpAtFullRate = 2 * kFullRateBatch + 8 * kBlockFrame;

// `unread` streams filling what one reader's reservation leaves of the
// budget, the reader holding `reader_holds`.
BudgetSnapshot FullBudget(std::size_t budget, std::size_t unread, std::size_t reservation,
                          std::size_t reader_holds) {
  BudgetSnapshot all;
  all.budget = budget;
  all.streams = unread + 1;
  all.reserving = reservation > 0 ? 1 : 0;
  all.reserved = reservation;
  all.held = budget - reservation + reader_holds;
  return all;
}

TEST(StreamBudget, AReaderBesideStreamsNobodyReadsHasRoomForWhatItsRateNeeds) {
  struct Case {
    std::size_t budget;
    std::size_t unread;
  };
  for (const Case c : {Case{512 * kMiB, 200}, Case{512 * kMiB, 400}, Case{512 * kMiB, 2000},
                       Case{16 * kMiB, 10}}) {
    SCOPED_TRACE(testing::Message() << c.budget / kMiB << " MiB, " << c.unread << " unread");
    const std::size_t reservation = KeepUpBytes(kFullRate, c.budget);
    // The even share was less than the reader holds while it keeps up.
    EXPECT_LT(c.budget / (c.unread + 1), kKeptUpAtFullRate);
    // With its reservation it may hold that much whatever the others hold...
    for (std::size_t held = 0; held + kBlockFrame <= kKeptUpAtFullRate; held += kBlockFrame) {
      EXPECT_TRUE(HasRoomInBudget(FullBudget(c.budget, c.unread, reservation, held), held,
                                  reservation, kBlockFrame))
          << held;
    }
    // ...and no more, nor anything past the budget.
    const BudgetSnapshot all = FullBudget(c.budget, c.unread, reservation, reservation);
    EXPECT_EQ(all.held, c.budget);
    EXPECT_FALSE(HasRoomInBudget(all, reservation, reservation, kBlockFrame));
    EXPECT_FALSE(HasRoomInBudget(all, reservation - kBlockFrame, reservation, kBlockFrame + 1));
    // A stream nobody reads has no room once what the reservation leaves is
    // full, below its share or not, and the shares together are within it.
    const BudgetSnapshot others_full = FullBudget(c.budget, c.unread, reservation, 0);
    const std::size_t share = UnreservedShare(others_full);
    EXPECT_TRUE(UnreservedPartFull(others_full));
    EXPECT_FALSE(HasRoomInBudget(others_full, share, 0, 1));
    EXPECT_FALSE(HasRoomInBudget(others_full, 0, 0, 1));
    EXPECT_EQ(ShareOf(others_full, 0), share);
    EXPECT_LE(reservation + c.unread * share, c.budget);
  }
}

TEST(StreamBudget, WithoutReservationsEveryStreamMayGrowToTheBudgetWhateverItsShare) {
  BudgetSnapshot all = FullBudget(64 * kMiB, 100, 0, 0);
  all.held = 64 * kMiB - kBlockFrame;
  EXPECT_TRUE(HasRoomInBudget(all, 32 * kMiB, 0, kBlockFrame));
  EXPECT_FALSE(HasRoomInBudget(all, 32 * kMiB, 0, kBlockFrame + 1));
  EXPECT_FALSE(UnreservedPartFull(all));
  all.held += 1;
  EXPECT_TRUE(UnreservedPartFull(all));
}

TEST(StreamBudget, PastItsReservationAStreamTakesOnlyWhatTheReservationsLeave) {
  BudgetSnapshot all;
  all.budget = 100 * kMiB;
  all.streams = 10;
  all.reserving = 2;
  all.reserved = 40 * kMiB;
  all.held = 60 * kMiB - kBlockFrame;
  // The last block of what the reservations leave, to a stream without one
  // or past its own.
  EXPECT_TRUE(HasRoomInBudget(all, 0, 0, kBlockFrame));
  EXPECT_TRUE(HasRoomInBudget(all, 20 * kMiB, 20 * kMiB, kBlockFrame));
  all.held += 1;
  EXPECT_FALSE(HasRoomInBudget(all, 0, 0, kBlockFrame));
  EXPECT_FALSE(HasRoomInBudget(all, 20 * kMiB, 20 * kMiB, kBlockFrame));
  // Within a reservation, up to the budget and no further.
  EXPECT_TRUE(HasRoomInBudget(all, 0, 20 * kMiB, kBlockFrame));
  all.held = 100 * kMiB - kBlockFrame + 1;
  EXPECT_FALSE(HasRoomInBudget(all, 0, 20 * kMiB, kBlockFrame));
  // Counters read while reservations pass the budget leave nothing, not a
  // wrapped limit.
  all.reserved = 200 * kMiB;
  all.held = 0;
  EXPECT_FALSE(HasRoomInBudget(all, 0, 0, 1));
  EXPECT_TRUE(UnreservedPartFull(all));
}

TEST(StreamBudget, AReservationIsTheRatesNeedWithinHalfTheBudget) {
  struct Case {
    uint32_t rate;
    std::size_t budget;
    std::size_t expected;
  };
  for (const Case c : {
           Case{kFullRate, 512 * kMiB, 16000000},  // a tenth of a second of it
           Case{1000000, 512 * kMiB, 800000},      //
           Case{1000, 512 * kMiB, kBlockFrame},    // at least a whole block
           Case{0, 512 * kMiB, kBlockFrame},       // unthrottled: it fills any queue
           Case{kFullRate, 16 * kMiB, 8 * kMiB},   // half the budget at most
           Case{1000, 256 * 1024, 128 * 1024},     //
       }) {
    EXPECT_EQ(KeepUpBytes(c.rate, c.budget), c.expected) << c.rate << " words/s";
  }
  EXPECT_EQ(ReservableBytes(16 * kMiB), 8 * kMiB);
}

TEST(StreamBudget, TheSharesOfStreamsWithoutAReservationAreWhatTheReservationsLeave) {
  BudgetSnapshot all;
  all.budget = 100 * kMiB;
  all.held = all.budget;
  all.streams = 12;
  all.reserving = 2;
  all.reserved = 50 * kMiB;
  EXPECT_EQ(UnreservedShare(all), 5 * kMiB);
  // A reservation smaller than that share is no limit of its own.
  EXPECT_EQ(ShareOf(all, 1 * kMiB), 5 * kMiB);
  EXPECT_EQ(ShareOf(all, 25 * kMiB), 25 * kMiB);
  // Counters read at a moment when the reserving outnumber the running, or
  // the reservations pass the budget, give no share rather than a wrapped one.
  all.streams = 1;
  EXPECT_EQ(UnreservedShare(all), 50 * kMiB);
  all.reserved = 200 * kMiB;
  EXPECT_EQ(UnreservedShare(all), 0u);
  all.streams = 0;
  all.reserving = 0;
  all.reserved = 0;
  EXPECT_EQ(UnreservedShare(all), 100 * kMiB);
}

}  // namespace
}  // namespace nkm::server
