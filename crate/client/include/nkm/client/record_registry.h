// Ties the caller's records to the library's sessions. A record carries a tag
// in its private bytes: a magic value that says whose record it is and in what
// state, and the handle of its session. Every call checks the tag, the handle
// and that the record still lies at the address it was opened at, so a zeroed,
// closed, copied or scribbled record is refused instead of followed.
//
// Init alone does not read the record: a fresh record has never been written,
// and what Init must know, whether a session is open at that address, the
// table of sessions answers by the address.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "nkm/client/handle_table.h"
#include "nkmapi.h"

namespace nkm::client {

inline constexpr std::size_t kRecordTagSize = 12;

template <class Session>
class RecordRegistry {
 public:
  // `idle_magic` marks a record that is the library's (initialised or open),
  // `closed_magic` one whose session was closed.
  RecordRegistry(uint32_t idle_magic, uint32_t closed_magic, std::size_t capacity)
      : idle_magic_(idle_magic), closed_magic_(closed_magic), table_(capacity) {}

  // For an Init. While a session is open at the record's address it is taken
  // away and returned for the caller to close, and the record is left alone:
  // the caller calls again once it is closed, so no reader of the old session
  // writes into the fresh record. Otherwise `fill` writes the record's own
  // fields and the tag is made fresh, holding `idle_word` for the open, both
  // under the lock every other call reads the record under; returns null.
  template <class Fill>
  std::shared_ptr<Session> Reset(const void* record, uint8_t* tag, uint32_t idle_word,
                                 Fill&& fill) {
    std::lock_guard lock(mutex_);
    if (std::shared_ptr<Session> open = table_.RemoveOwnedBy(record)) return open;
    fill();
    Write(tag, Tag{idle_magic_, idle_word, 0});
    return nullptr;
  }

  // The record's session: NKM_OK, NKM_ERR_NOT_OPEN for an initialised record
  // without one, NKM_ERR_INHERITED for one the parent of this forked process
  // opened, NKM_ERR_BAD_RECORD for anything else.
  int32_t Find(const void* record, const uint8_t* tag, std::shared_ptr<Session>& session) const {
    std::lock_guard lock(mutex_);
    const Tag t = Read(tag);
    if (t.magic != idle_magic_) return NKM_ERR_BAD_RECORD;
    if (t.generation == 0) return NKM_ERR_NOT_OPEN;
    bool inherited = false;
    session = table_.Find(Handle{t.index, t.generation}, record, inherited);
    if (inherited) return NKM_ERR_INHERITED;
    return session ? NKM_OK : NKM_ERR_BAD_RECORD;
  }

  // Whether a session may be opened for the record: NKM_OK with the word its
  // Init left for the open, NKM_ERR_ALREADY_OPEN, NKM_ERR_INHERITED,
  // NKM_ERR_BAD_RECORD.
  int32_t CheckOpenable(const void* record, const uint8_t* tag, uint32_t& idle_word) const {
    std::lock_guard lock(mutex_);
    if (const int32_t owned = Owned(record); owned != NKM_OK) return owned;
    const Tag t = Read(tag);
    if (t.magic != idle_magic_ || t.generation != 0) return NKM_ERR_BAD_RECORD;
    idle_word = t.index;
    return NKM_OK;
  }

  // Gives the record its session, unless another call did so meanwhile.
  int32_t Bind(const void* record, uint8_t* tag, std::shared_ptr<Session> session) {
    std::lock_guard lock(mutex_);
    if (const int32_t owned = Owned(record); owned != NKM_OK) return owned;
    const Tag t = Read(tag);
    if (t.magic != idle_magic_ || t.generation != 0) return NKM_ERR_BAD_RECORD;
    const std::optional<Handle> handle = table_.Insert(std::move(session), record);
    if (!handle) return NKM_ERR_NO_RESOURCES;
    Write(tag, Tag{idle_magic_, handle->index, handle->generation});
    return NKM_OK;
  }

  // Takes the session away for closing and marks the record closed. Returns
  // NKM_OK, NKM_ERR_NOT_OPEN or NKM_ERR_BAD_RECORD. A session the parent of
  // this forked process opened is the parent's to close: the record is
  // marked closed, NKM_OK returned and `session` left null.
  int32_t Unbind(const void* record, uint8_t* tag, std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    const Tag t = Read(tag);
    if (t.magic != idle_magic_) return NKM_ERR_BAD_RECORD;
    if (t.generation == 0) return NKM_ERR_NOT_OPEN;
    bool inherited = false;
    session = table_.Remove(Handle{t.index, t.generation}, record, inherited);
    if (!session && !inherited) return NKM_ERR_BAD_RECORD;
    Write(tag, Tag{closed_magic_, 0, 0});
    return NKM_OK;
  }

  // For pthread_atfork, so that the child finds the registry unlocked and
  // every session the parent had marked as the parent's: before the fork,
  // then in the parent, then in the child. `release` lets go of the child's
  // copies of a session's descriptors, so a parent's close reaches the
  // server whatever the child does.
  void BeforeFork() { mutex_.lock(); }
  void AfterForkInParent() { mutex_.unlock(); }
  template <class Release>
  void AfterForkInChild(Release&& release) {
    table_.MarkInherited(release);
    mutex_.unlock();
  }

  // Runs `access` on fields of a record under the lock Reset writes them
  // under, so that a concurrent Init of the same record is ordered with it.
  template <class Access>
  void Locked(Access&& access) const {
    std::lock_guard lock(mutex_);
    access();
  }

 private:
  // Open: the session's handle. Initialised, not open: generation 0, and in
  // `index` the word Init left for the open.
  struct Tag {
    uint32_t magic;
    uint32_t index;
    uint32_t generation;
  };
  static_assert(sizeof(Tag) == kRecordTagSize);

  int32_t Owned(const void* record) const {
    switch (table_.OwnershipOf(record)) {
      case HandleTable<Session>::Ownership::kOwn:
        return NKM_ERR_ALREADY_OPEN;
      case HandleTable<Session>::Ownership::kInherited:
        return NKM_ERR_INHERITED;
      case HandleTable<Session>::Ownership::kNone:
        break;
    }
    return NKM_OK;
  }

  static Tag Read(const uint8_t* tag) {
    Tag t;
    std::memcpy(&t, tag, sizeof t);
    return t;
  }
  static void Write(uint8_t* tag, const Tag& t) { std::memcpy(tag, &t, sizeof t); }

  const uint32_t idle_magic_;
  const uint32_t closed_magic_;
  mutable std::mutex mutex_;
  HandleTable<Session> table_;
};

// Registers the fork handlers of the registry `Registry` returns, which a
// library calls once, where it makes the registry and before any record can
// be opened, so that none crosses a fork unmarked. Marking the sessions once
// in the child costs no call anything, where a process id check would cost
// every call a getpid(). The child lets go of its copies of each session's
// descriptors (Session::ReleaseInherited).
template <class Session, RecordRegistry<Session>& (*Registry)()>
bool HandleForks() {
  return ::pthread_atfork(
             [] { Registry().BeforeFork(); }, [] { Registry().AfterForkInParent(); },
             [] {
               Registry().AfterForkInChild([](Session& session) { session.ReleaseInherited(); });
             }) == 0;
}

}  // namespace nkm::client
