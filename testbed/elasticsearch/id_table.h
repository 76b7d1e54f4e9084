// Values by string key (document ids, tombstone keys) in one open-addressed
// table. A bulk request looks up every document it writes, most of them
// new, so a lookup should cost one probe of a flat array rather than a
// walk of heap nodes: the slots hold part of each key's hash beside the
// entry's place, and a key is compared only when those bits agree. The
// entries sit together in one array, in no particular order (an erase
// moves the last entry into the hole), which also makes dropping a whole
// table one pass over that array.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace testbed::elasticsearch {

// A key's bytes: inline up to the length of an ObjectId's hex (the ids
// most writes carry), on the heap beyond, so that storing a document
// seldom allocates for its id.
class IdKey {
 public:
  explicit IdKey(std::string_view key) : size_(static_cast<uint32_t>(key.size())) {
    char* bytes = inline_;
    if (key.size() > kInline) {
      heap_ = std::make_unique<char[]>(key.size());
      bytes = heap_.get();
    }
    if (!key.empty()) std::memcpy(bytes, key.data(), key.size());
  }
  std::string_view view() const { return {heap_ ? heap_.get() : inline_, size_}; }
  bool operator==(std::string_view other) const { return view() == other; }

 private:
  static constexpr size_t kInline = 28;
  uint32_t size_;
  char inline_[kInline];
  std::unique_ptr<char[]> heap_;
};

template <class Value>
class IdTable {
 public:
  struct Entry {
    IdKey key;
    Value value;
    uint64_t hash = 0;
  };

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Every entry, in no particular order. Valid until the next insert or
  // erase, like the pointers Find returns.
  const std::vector<Entry>& entries() const { return entries_; }

  Value* Find(std::string_view key) {
    if (entries_.empty()) return nullptr;
    const uint64_t hash = Hash(key);
    for (size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
      const uint64_t s = slots_[slot];
      if (s == 0) return nullptr;
      Entry& entry = entries_[(s & kPlaceMask) - 1];
      if (TagOf(s) == Tag(hash) && entry.key == key) return &entry.value;
    }
  }
  const Value* Find(std::string_view key) const { return const_cast<IdTable*>(this)->Find(key); }

  // Inserts `value` under `key`, which must not be present yet.
  Value* Insert(std::string_view key, Value value) {
    if ((entries_.size() + 1) * 4 > slots_.size() * 3) Grow();
    const uint64_t hash = Hash(key);
    entries_.push_back(Entry{IdKey(key), std::move(value), hash});
    Place(hash, entries_.size());
    return &entries_.back().value;
  }

  // The value under `key`, default-made when it was missing.
  Value& operator[](std::string_view key) {
    if (Value* found = Find(key)) return *found;
    return *Insert(key, Value());
  }

  // False when `key` was missing.
  bool Erase(std::string_view key) {
    if (entries_.empty()) return false;
    const uint64_t hash = Hash(key);
    size_t slot = hash & mask_;
    for (;; slot = (slot + 1) & mask_) {
      const uint64_t s = slots_[slot];
      if (s == 0) return false;
      if (TagOf(s) == Tag(hash) && entries_[(s & kPlaceMask) - 1].key == key) break;
    }
    const size_t place = slots_[slot] & kPlaceMask;
    RemoveSlot(slot);
    // The last entry fills the hole; its slot learns its new place.
    if (place != entries_.size()) {
      Entry& last = entries_.back();
      size_t at = last.hash & mask_;
      while ((slots_[at] & kPlaceMask) != entries_.size()) at = (at + 1) & mask_;
      slots_[at] = (slots_[at] & ~kPlaceMask) | place;
      entries_[place - 1] = std::move(last);
    }
    entries_.pop_back();
    return true;
  }

  void Clear() {
    entries_.clear();
    slots_.clear();
    mask_ = 0;
  }

 private:
  // A slot: the hash's top 32 bits, then the entry's place counted from 1
  // (0: an empty slot).
  static constexpr uint64_t kPlaceMask = 0xFFFFFFFFull;
  static uint64_t Hash(std::string_view key) { return std::hash<std::string_view>()(key); }
  static uint64_t Tag(uint64_t hash) { return hash >> 32; }
  static uint64_t TagOf(uint64_t slot) { return slot >> 32; }

  void Place(uint64_t hash, size_t place) {
    size_t slot = hash & mask_;
    while (slots_[slot] != 0) slot = (slot + 1) & mask_;
    slots_[slot] = Tag(hash) << 32 | place;
  }

  // Linear probing's deletion: later slots of the same run move back into
  // the gap when their home lies at or before it, so that no run is cut.
  void RemoveSlot(size_t gap) {
    for (size_t next = (gap + 1) & mask_;; next = (next + 1) & mask_) {
      const uint64_t s = slots_[next];
      if (s == 0) break;
      const size_t home = entries_[(s & kPlaceMask) - 1].hash & mask_;
      // Whether `home` lies cyclically outside (gap, next].
      if (((next - home) & mask_) >= ((next - gap) & mask_)) {
        slots_[gap] = s;
        gap = next;
      }
    }
    slots_[gap] = 0;
  }

  void Grow() {
    const size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (size_t i = 0; i < entries_.size(); ++i) Place(entries_[i].hash, i + 1);
    entries_.reserve(size * 3 / 4);
  }

  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
};

}  // namespace testbed::elasticsearch
