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

  // The entry the handle names, if it is still there and belongs to `owner`.
  std::shared_ptr<Entry> Find(Handle handle, const void* owner) const {
    std::lock_guard lock(mutex_);
    const Slot* slot = Live(handle, owner);
    return slot != nullptr ? slot->entry : nullptr;
  }

  // Whether an entry belongs to `owner`.
  bool Owns(const void* owner) const {
    std::lock_guard lock(mutex_);
    return std::any_of(slots_.begin(), slots_.end(),
                       [&](const Slot& slot) { return slot.entry && slot.owner == owner; });
  }

  // Takes out the entry that belongs to `owner`, if any, found by the owner
  // alone: its handle and every copy of it go stale.
  std::shared_ptr<Entry> RemoveOwnedBy(const void* owner) {
    std::lock_guard lock(mutex_);
    Slot* slot = OwnedBy(owner);
    return slot != nullptr ? Take(*slot) : nullptr;
  }

  // Takes the entry out; the handle and every copy of it go stale.
  std::shared_ptr<Entry> Remove(Handle handle, const void* owner) {
    std::lock_guard lock(mutex_);
    Slot* slot = const_cast<Slot*>(Live(handle, owner));
    return slot != nullptr ? Take(*slot) : nullptr;
  }

 private:
  struct Slot {
    std::shared_ptr<Entry> entry;
    const void* owner = nullptr;
    uint32_t generation = 1;
  };

  static std::shared_ptr<Entry> Take(Slot& slot) {
    slot.owner = nullptr;
    if (++slot.generation == 0) slot.generation = 1;
    return std::move(slot.entry);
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
