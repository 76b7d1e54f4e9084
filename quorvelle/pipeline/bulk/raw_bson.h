// Internal to the JSON writer: a reader of BSON bytes that walks a
// document's elements in place, without libbson's iterator and without
// copying anything.
//
// Contract:
//  - ParseElement reads the element at *p and checks every length in it
//    against the bytes that are there (up to `limit`, the document's final
//    NUL); false means the bytes are corrupt, and nothing past `limit` has
//    been read. The element it fills in points into the caller's buffer,
//    which must outlive it.
//  - Nested documents are only framed (their length is checked), not
//    walked: the caller checks each with DocumentFrame when it gets there.
//  - The key's sort prefix comes out of the scan for the key's end at no
//    extra cost; KeyPrefix gives the same number for any other key.
//  - Stateless: thread-safe. The reader assumes a little-endian machine.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvelle::raw_bson {

inline uint32_t ReadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return BSON_UINT32_FROM_LE(v);
}

inline uint64_t ReadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return BSON_UINT64_FROM_LE(v);
}

// The first 8 bytes of a key, zero-padded, as a big-endian number: two
// prefixes compare as integers the way their keys compare as bytes, unless
// they are equal. Most keys differ early, so most comparisons end there.
inline uint64_t KeyPrefix(const char* key, size_t len) {
  uint64_t v = 0;
  if (len >= 8) {
    std::memcpy(&v, key, 8);
  } else {
    for (size_t i = 0; i < len; ++i) v |= uint64_t{static_cast<uint8_t>(key[i])} << (8 * i);
  }
  return __builtin_bswap64(v);
}

struct Element {
  const char* key;
  uint64_t key_prefix;  // KeyPrefix of the key
  uint32_t key_len;
  uint8_t type;
  const uint8_t* value;  // the value's bytes, right after the key's NUL
};

// The element at *p, which lies before `limit`; on success *p is moved
// past it.
bool ParseElement(const uint8_t** p, const uint8_t* limit, Element* e);

// A document's bytes are well-formed at the top: length prefix equal to
// `len`, room for the final NUL, and that NUL there.
inline bool DocumentFrame(const uint8_t* data, size_t len) {
  return len >= 5 && ReadLe32(data) == len && data[len - 1] == 0;
}

}  // namespace quorvelle::raw_bson
