// Ties the caller's records to the library's sessions. A record carries a tag
// in its private bytes: a magic value that says whose record it is and in what
// state, and the handle of its session. Every call checks the tag, the handle
// and that the record still lies at the address it was opened at, so a zeroed,
// closed, copied or scribbled record is refused instead of followed.
#pragma once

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

  // A fresh tag: the library's record with no session.
  void MarkIdle(uint8_t* tag) {
    std::lock_guard lock(mutex_);
    Write(tag, Tag{idle_magic_, 0, 0});
  }

  // The record's session: NKM_OK, NKM_ERR_NOT_OPEN for an initialised record
  // without one, NKM_ERR_BAD_RECORD for anything else.
  int32_t Find(const void* record, const uint8_t* tag, std::shared_ptr<Session>& session) const {
    std::lock_guard lock(mutex_);
    const Tag t = Read(tag);
    if (t.magic != idle_magic_) return NKM_ERR_BAD_RECORD;
    if (t.generation == 0) return NKM_ERR_NOT_OPEN;
    session = table_.Find(Handle{t.index, t.generation}, record);
    return session ? NKM_OK : NKM_ERR_BAD_RECORD;
  }

  // Whether a session may be opened for the record: NKM_OK when it has none,
  // NKM_ERR_ALREADY_OPEN, NKM_ERR_BAD_RECORD.
  int32_t CheckOpenable(const void* record, const uint8_t* tag) const {
    std::shared_ptr<Session> session;
    const int32_t found = Find(record, tag, session);
    if (found == NKM_ERR_NOT_OPEN) return NKM_OK;
    return found == NKM_OK ? NKM_ERR_ALREADY_OPEN : found;
  }

  // Gives the record its session, unless another call did so meanwhile.
  int32_t Bind(const void* record, uint8_t* tag, std::shared_ptr<Session> session) {
    std::lock_guard lock(mutex_);
    const Tag t = Read(tag);
    if (t.magic != idle_magic_) return NKM_ERR_BAD_RECORD;
    if (t.generation != 0) return NKM_ERR_ALREADY_OPEN;
    const std::optional<Handle> handle = table_.Insert(std::move(session), record);
    if (!handle) return NKM_ERR_NO_RESOURCES;
    Write(tag, Tag{idle_magic_, handle->index, handle->generation});
    return NKM_OK;
  }

  // Takes the session away for closing and marks the record closed. Returns
  // NKM_OK, NKM_ERR_NOT_OPEN or NKM_ERR_BAD_RECORD.
  int32_t Unbind(const void* record, uint8_t* tag, std::shared_ptr<Session>& session) {
    std::lock_guard lock(mutex_);
    const Tag t = Read(tag);
    if (t.magic != idle_magic_) return NKM_ERR_BAD_RECORD;
    if (t.generation == 0) return NKM_ERR_NOT_OPEN;
    session = table_.Remove(Handle{t.index, t.generation}, record);
    if (!session) return NKM_ERR_BAD_RECORD;
    Write(tag, Tag{closed_magic_, 0, 0});
    return NKM_OK;
  }

  // For a re-initialisation: the session of a record that is open here, taken
  // away for closing, or null. Anything else in the record is just overwritten.
  std::shared_ptr<Session> Release(const void* record, uint8_t* tag) {
    std::shared_ptr<Session> session;
    Unbind(record, tag, session);
    return session;
  }

 private:
  struct Tag {
    uint32_t magic;
    uint32_t index;
    uint32_t generation;
  };
  static_assert(sizeof(Tag) == kRecordTagSize);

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

}  // namespace nkm::client
