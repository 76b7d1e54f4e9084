// The key under which two _id values are one value for MongoDB, and an
// index of such keys that a batch of reads can fill without an allocation
// per _id.
//
// Contract:
//  - IdMatchKey(id) is equal for two _id values exactly when MongoDB's _id
//    index takes them as one value: int32, int64, double and decimal128
//    numbers by value (NaNs all alike, -0.0 as 0), strings and symbols by
//    their bytes, documents and arrays member by member under the same
//    rules (member names included, in order), everything else by kind and
//    bytes. A value it cannot read through (a corrupt nested document) gets
//    a key of its raw bytes, equal only to the very same bytes.
//  - AppendIdMatchKey appends exactly IdMatchKey(id) to `out`, so keys can
//    be built in one buffer that is reused.
//  - IdKeyIndex numbers distinct keys 0, 1, 2, ... in the order they are
//    added. Add answers the number of an equal key already held (and
//    false), or holds a copy of the key under the next number (and true).
//    Find answers the number of an equal key, or kNone; KeyOf(n) the key
//    held as number n (n < size()). Clear forgets every
//    key and keeps the room. The keys sit end to end in one buffer, found
//    through an open-addressed table of at least twice as many slots.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tailer {

std::string IdMatchKey(const bson_value_t* id);
void AppendIdMatchKey(const bson_value_t* id, std::string* out);

class IdKeyIndex {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  void Clear();
  void Reserve(size_t keys);
  std::pair<size_t, bool> Add(std::string_view key);
  size_t Find(std::string_view key) const;
  std::string_view KeyOf(size_t n) const {
    return std::string_view(bytes_).substr(keys_[n].offset, keys_[n].length);
  }
  size_t size() const { return keys_.size(); }

 private:
  struct Key {
    uint32_t offset, length;
    size_t hash;
  };
  // The slot holding `key` (of `hash`), or the empty slot where it would go.
  size_t SlotOf(std::string_view key, size_t hash) const;
  void Grow(size_t slots);

  std::string bytes_;
  std::vector<Key> keys_;
  // 0 for an empty slot, else a key's number + 1; the size a power of two.
  std::vector<uint32_t> slots_;
};

}  // namespace tailer
