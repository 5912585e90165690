// The handle table and the record tags in front of it: stale, foreign and
// scribbled records must never reach a session.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "nkm/client/handle_table.h"
#include "nkm/client/record_registry.h"
#include "nkmapi.h"

namespace nkm::client {
namespace {

// Exercises the handle table by itself, then the registry that pairs a tag inside a caller's
// record with a session held elsewhere. The table tests pass a handle and an owner's address and
// expect null when either does not match. The registry tests go through Init, Bind, Find and
// Unbind in that order and expect an error code for a record that is in the wrong state, copied or
// overwritten. A session carries only an id, so a test can tell which object came back.
struct Session {
  int id;
};

// With a capacity of one, the second insert has to take the slot the first one left. The index
// repeats, so only the generation tells the two handles apart.
TEST(HandleTable, RemovedHandleGoesStaleEvenWhenItsSlotIsReused) {
  HandleTable<Session> table(1);
  int owner = 0;
  bool inherited = false;
  const auto first = table.Insert(std::make_shared<Session>(Session{1}), &owner);
  ASSERT_TRUE(first);
  EXPECT_FALSE(table.Insert(std::make_shared<Session>(Session{9}), &owner)) << "table is full";
  ASSERT_TRUE(table.Remove(*first, &owner, inherited));

  const auto second = table.Insert(std::make_shared<Session>(Session{2}), &owner);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, first->index);
  EXPECT_NE(second->generation, first->generation);
  EXPECT_EQ(table.Find(*first, &owner, inherited), nullptr);
  EXPECT_EQ(table.Remove(*first, &owner, inherited), nullptr);
  ASSERT_NE(table.Find(*second, &owner, inherited), nullptr);
  EXPECT_EQ(table.Find(*second, &owner, inherited)->id, 2);
}

TEST(HandleTable, RefusesOtherOwnersAndHandlesOutsideTheTable) {
  HandleTable<Session> table(4);
  int owner = 0;
  // Both ints hold zero: only their addresses distinguish the two owners.
  int other = 0;
  bool inherited = false;
  const auto handle = table.Insert(std::make_shared<Session>(Session{1}), &owner);
  ASSERT_TRUE(handle);
  EXPECT_EQ(table.Find(*handle, &other, inherited), nullptr);
  EXPECT_EQ(table.Remove(*handle, &other, inherited), nullptr);
  // The slots run from 0 to 3, so index 4 is the first one outside; the generation is a real one,
  // which leaves the index as the only reason to refuse.
  EXPECT_EQ(table.Find(Handle{4, handle->generation}, &owner, inherited), nullptr);
  EXPECT_EQ(table.Find(Handle{handle->index, 0}, &owner, inherited), nullptr);
  // The refused calls, the other owner's Remove among them, must have left the entry in place.
  EXPECT_NE(table.Find(*handle, &owner, inherited), nullptr);
}

TEST(HandleTable, InheritedEntriesAreFoundNoMoreAndNeverGivenBack) {
  HandleTable<Session> table(4);
  int owner = 0;
  int released = 0;
  bool inherited = false;
  const auto handle = table.Insert(std::make_shared<Session>(Session{1}), &owner);
  ASSERT_TRUE(handle);
  // The callback adds up ids, so a total of 1 means it ran exactly once, for the one session in
  // the table.
  table.MarkInherited([&](Session& session) { released += session.id; });
  EXPECT_EQ(released, 1);
  EXPECT_EQ(table.OwnershipOf(&owner), HandleTable<Session>::Ownership::kInherited);
  // Find gives null here as for a stale handle; the flag it sets is what tells the caller that the
  // entry was inherited.
  EXPECT_EQ(table.Find(*handle, &owner, inherited), nullptr);
  EXPECT_TRUE(inherited);
  // Remove hands back no session but still drops the entry, which is why the ownership changes
  // from kInherited to kNone afterwards.
  EXPECT_EQ(table.Remove(*handle, &owner, inherited), nullptr) << "the parent's to close";
  EXPECT_TRUE(inherited);
  EXPECT_EQ(table.OwnershipOf(&owner), HandleTable<Session>::Ownership::kNone);
  const auto own = table.Insert(std::make_shared<Session>(Session{2}), &owner);
  ASSERT_TRUE(own);
  // The flag is still true from the Remove above, so finding it false below shows that a
  // successful Find clears it.
  ASSERT_NE(table.Find(*own, &owner, inherited), nullptr);
  EXPECT_FALSE(inherited);
}

// A record with its tag at the front, as the libraries keep it.
struct Record {
  // Zero-initialised, so a fresh Record stands for one that never went through Init.
  std::array<uint8_t, 14> tag{};
};

constexpr uint32_t kIdle = 0x11111111;
constexpr uint32_t kClosed = 0x22222222;
constexpr uint32_t kOpenWord = 3000;

// An Init with nothing to write but the tag; the session it took away, if any.
std::shared_ptr<Session> Init(RecordRegistry<Session>& registry, Record& record,
                              uint32_t word = kOpenWord) {
  // A non-null result means the tag has not been written yet: Reset gave back the open session
  // instead, and a second call is needed to initialise the record.
  return registry.Reset(&record, record.tag.data(), word, [] {});
}

TEST(RecordRegistry, WalksARecordThroughItsStates) {
  RecordRegistry<Session> registry(kIdle, kClosed, 4);
  Record record;
  std::shared_ptr<Session> found;

  EXPECT_EQ(registry.Find(&record, record.tag.data(), found), NKM_ERR_BAD_RECORD) << "all zero";
  EXPECT_EQ(registry.Bind(&record, record.tag.data(), std::make_shared<Session>()),
            NKM_ERR_BAD_RECORD);

  // 1234 differs from the default word, so CheckOpenable can only have got it from this Init.
  EXPECT_EQ(Init(registry, record, 1234), nullptr);
  EXPECT_EQ(registry.Find(&record, record.tag.data(), found), NKM_ERR_NOT_OPEN);
  uint32_t word = 0;
  EXPECT_EQ(registry.CheckOpenable(&record, record.tag.data(), word), NKM_OK);
  EXPECT_EQ(word, 1234u) << "what Init left for the open";

  ASSERT_EQ(registry.Bind(&record, record.tag.data(), std::make_shared<Session>(Session{7})),
            NKM_OK);
  ASSERT_EQ(registry.Find(&record, record.tag.data(), found), NKM_OK);
  EXPECT_EQ(found->id, 7);
  EXPECT_EQ(registry.CheckOpenable(&record, record.tag.data(), word), NKM_ERR_ALREADY_OPEN);
  EXPECT_EQ(registry.Bind(&record, record.tag.data(), std::make_shared<Session>()),
            NKM_ERR_ALREADY_OPEN);

  // A byte-for-byte copy elsewhere is foreign, and cannot close the original.
  Record copy = record;
  EXPECT_EQ(registry.Find(&copy, copy.tag.data(), found), NKM_ERR_BAD_RECORD);
  EXPECT_EQ(registry.Unbind(&copy, copy.tag.data(), found), NKM_ERR_BAD_RECORD);
  // No session is open at the copy's address, so Init returns null and makes the copy an idle
  // record of its own without touching the original's session.
  EXPECT_EQ(Init(registry, copy), nullptr);
  EXPECT_EQ(registry.Find(&record, record.tag.data(), found), NKM_OK) << "the original is open";

  // Unbind hands the session back to the caller. The record then counts as bad, not merely as not
  // open, and needs another Init before it can be bound again.
  ASSERT_EQ(registry.Unbind(&record, record.tag.data(), found), NKM_OK);
  EXPECT_EQ(found->id, 7);
  EXPECT_EQ(registry.Find(&record, record.tag.data(), found), NKM_ERR_BAD_RECORD) << "closed";
  EXPECT_EQ(registry.Unbind(&record, record.tag.data(), found), NKM_ERR_BAD_RECORD);
}

// Init finds the session by the record's address alone: whatever the private
// bytes hold, even bytes never written, it is taken away before the record is.
TEST(RecordRegistry, InitTakesTheSessionOpenAtTheAddressWithoutReadingTheRecord) {
  RecordRegistry<Session> registry(kIdle, kClosed, 4);
  Record record;
  EXPECT_EQ(Init(registry, record), nullptr);
  ASSERT_EQ(registry.Bind(&record, record.tag.data(), std::make_shared<Session>(Session{9})),
            NKM_OK);
  record.tag.fill(0xA5);
  bool filled = false;
  const std::shared_ptr<Session> open =
      registry.Reset(&record, record.tag.data(), kOpenWord, [&] { filled = true; });
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->id, 9);
  EXPECT_FALSE(filled) << "the record was written while its session was still open";
  // The first Reset only took the session away. This one finds none at the address, writes the tag
  // over the scribbled bytes and leaves the record idle.
  EXPECT_EQ(Init(registry, record), nullptr);
  std::shared_ptr<Session> found;
  EXPECT_EQ(registry.Find(&record, record.tag.data(), found), NKM_ERR_NOT_OPEN);
}

TEST(RecordRegistry, AStaleCopyOfAClosedRecordStaysRefusedAfterItsSlotIsReused) {
  RecordRegistry<Session> registry(kIdle, kClosed, 1);
  Record record;
  Init(registry, record);
  ASSERT_EQ(registry.Bind(&record, record.tag.data(), std::make_shared<Session>()), NKM_OK);
  // Taken while the record is open, so its tag names the first binding.
  const Record stale = record;
  std::shared_ptr<Session> found;
  ASSERT_EQ(registry.Unbind(&record, record.tag.data(), found), NKM_OK);

  Init(registry, record);
  ASSERT_EQ(registry.Bind(&record, record.tag.data(), std::make_shared<Session>()), NKM_OK);
  // The stale bytes back at the same address name the old generation.
  Record reused = record;
  std::memcpy(record.tag.data(), stale.tag.data(), stale.tag.size());
  EXPECT_EQ(registry.Find(&record, record.tag.data(), found), NKM_ERR_BAD_RECORD);
  // Putting the current tag back makes the record work again: the refused lookup did not disturb
  // the live session.
  record = reused;
  EXPECT_EQ(registry.Find(&record, record.tag.data(), found), NKM_OK);
}

TEST(RecordRegistry, FullTableIsALackOfResources) {
  // Init takes up no slot, so two records can be initialised against a capacity of one and only
  // the second Bind runs out.
  RecordRegistry<Session> registry(kIdle, kClosed, 1);
  Record first;
  Record second;
  Init(registry, first);
  Init(registry, second);
  ASSERT_EQ(registry.Bind(&first, first.tag.data(), std::make_shared<Session>()), NKM_OK);
  EXPECT_EQ(registry.Bind(&second, second.tag.data(), std::make_shared<Session>()),
            NKM_ERR_NO_RESOURCES);
  std::shared_ptr<Session> found;
  // The failed Bind leaves the second record initialised, so it needs no new Init before another
  // attempt.
  EXPECT_EQ(registry.Find(&second, second.tag.data(), found), NKM_ERR_NOT_OPEN);
}

}  // namespace
}  // namespace nkm::client
