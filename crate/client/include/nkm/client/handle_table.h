// The table behind the records' handles. A handle names an entry by index and
// generation; removing an entry bumps its generation, so a handle kept in a
// closed record or in a stale copy never reaches whatever takes the entry next.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nkm::client {

struct Handle {
  uint32_t index = 0;
  uint32_t generation = 0;  // never 0 in a live handle
};

template <class Entry>
class HandleTable {
 public:
  explicit HandleTable(std::size_t capacity) : slots_(capacity) {}

  // A handle for the entry, or none when every slot is taken.
  std::optional<Handle> Insert(std::shared_ptr<Entry> entry, const void* owner) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const std::size_t index = (next_free_ + i) % slots_.size();
      Slot& slot = slots_[index];
      if (slot.entry) continue;
      slot.entry = std::move(entry);
      slot.owner = owner;
      next_free_ = (index + 1) % slots_.size();
      return Handle{static_cast<uint32_t>(index), slot.generation};
    }
    return std::nullopt;
  }

  ~HandleTable() {
    // Inherited entries stay out of reach for good, at exit too (see Kept).
    for (Slot& slot : slots_) {
      if (slot.inherited) Kept().push_back(std::move(slot.entry));
    }
  }
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // The entry the handle names, if it is still there and belongs to `owner`;
  // null, with `inherited` set, for one the parent of this forked process put
  // there.
  std::shared_ptr<Entry> Find(Handle handle, const void* owner, bool& inherited) const {
    std::lock_guard lock(mutex_);
    const Slot* slot = Live(handle, owner);
    inherited = slot != nullptr && slot->inherited;
    return slot != nullptr && !inherited ? slot->entry : nullptr;
  }

  enum class Ownership { kNone, kOwn, kInherited };
  // Whether an entry belongs to `owner`, and whose process put it there.
  Ownership OwnershipOf(const void* owner) const {
    std::lock_guard lock(mutex_);
    const Slot* slot = const_cast<HandleTable*>(this)->OwnedBy(owner);
    if (slot == nullptr) return Ownership::kNone;
    return slot->inherited ? Ownership::kInherited : Ownership::kOwn;
  }

  // Takes out the entry that belongs to `owner`, if any, found by the owner
  // alone: its handle and every copy of it go stale. An inherited entry is
  // taken out of the table but not given back.
  std::shared_ptr<Entry> RemoveOwnedBy(const void* owner) {
    std::lock_guard lock(mutex_);
    Slot* slot = OwnedBy(owner);
    return slot != nullptr ? Take(*slot) : nullptr;
  }

  // Takes the entry out; the handle and every copy of it go stale. An
  // inherited one is taken out, `inherited` set, and not given back.
  std::shared_ptr<Entry> Remove(Handle handle, const void* owner, bool& inherited) {
    std::lock_guard lock(mutex_);
    Slot* slot = const_cast<Slot*>(Live(handle, owner));
    inherited = slot != nullptr && slot->inherited;
    return slot != nullptr ? Take(*slot) : nullptr;
  }

  // In the child of a fork, with no other thread: every entry is the
  // parent's from now on. `release` lets go of what the child holds of it
  // (its copies of descriptors).
  template <class Release>
  void MarkInherited(Release&& release) {
    for (Slot& slot : slots_) {
      if (!slot.entry || slot.inherited) continue;
      slot.inherited = true;
      release(*slot.entry);
    }
  }

 private:
  struct Slot {
    std::shared_ptr<Entry> entry;
    const void* owner = nullptr;
    uint32_t generation = 1;
    bool inherited = false;  // put there by the parent of this forked process
  };

  // Entries inherited across fork are never destroyed in the child: their
  // destructors would shut down the parent's connection (a shutdown acts on
  // the socket both processes share) and join a thread that only the parent
  // has. They are kept here, reachable, until the child ends.
  static std::vector<std::shared_ptr<Entry>>& Kept() {
    static auto* kept = new std::vector<std::shared_ptr<Entry>>;
    return *kept;
  }

  static std::shared_ptr<Entry> Take(Slot& slot) {
    slot.owner = nullptr;
    if (++slot.generation == 0) slot.generation = 1;
    if (!slot.inherited) return std::move(slot.entry);
    slot.inherited = false;
    Kept().push_back(std::move(slot.entry));
    return nullptr;
  }

  Slot* OwnedBy(const void* owner) {
    for (Slot& slot : slots_) {
      if (slot.entry && slot.owner == owner) return &slot;
    }
    return nullptr;
  }

  const Slot* Live(Handle handle, const void* owner) const {
    if (handle.index >= slots_.size()) return nullptr;
    const Slot& slot = slots_[handle.index];
    if (!slot.entry || slot.generation != handle.generation || slot.owner != owner) return nullptr;
    return &slot;
  }

  mutable std::mutex mutex_;
  std::vector<Slot> slots_;
  std::size_t next_free_ = 0;
};

}  // namespace nkm::client
