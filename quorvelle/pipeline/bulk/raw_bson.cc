#include "quorvelle/pipeline/bulk/raw_bson.h"

#include <bit>

namespace quorvelle::raw_bson {

// Keys are scanned a word at a time and their prefixes taken from that
// word, which needs the bytes in little-endian order.
static_assert(std::endian::native == std::endian::little);

namespace {

// Checks the length-prefixed, NUL-terminated string at p (UTF-8, code and
// symbol values) against the `avail` bytes there; *size is its whole length.
bool CheckRawString(const uint8_t* p, size_t avail, size_t* size) {
  if (avail < 4) return false;
  const uint64_t l = ReadLe32(p);
  if (l == 0 || 4 + l > avail || p[4 + l - 1] != 0) return false;
  *size = static_cast<size_t>(4 + l);
  return true;
}

}  // namespace

bool ParseElement(const uint8_t** p, const uint8_t* limit, Element* e) {
  const uint8_t* at = *p;
  e->type = *at;
  const uint8_t* key = at + 1;
  // The key's NUL, a word at a time while 8 bytes remain; the first word
  // also gives the key's sort prefix.
  const uint8_t* nul = key;
  uint64_t prefix = 0;
  bool prefix_known = false;
  while (limit - nul >= 8) {
    uint64_t word;
    std::memcpy(&word, nul, 8);
    const uint64_t zero = (word - 0x0101010101010101ULL) & ~word & 0x8080808080808080ULL;
    if (zero != 0) {
      const unsigned n = static_cast<unsigned>(__builtin_ctzll(zero)) / 8;
      if (nul == key) {
        // The bytes from the NUL on are cleared: the key zero-padded.
        prefix = __builtin_bswap64(n == 0 ? 0 : word & (~0ULL >> (64 - 8 * n)));
        prefix_known = true;
      }
      nul += n;
      break;
    }
    if (nul == key) {
      prefix = __builtin_bswap64(word);
      prefix_known = true;
    }
    nul += 8;
  }
  while (nul < limit && *nul != 0) ++nul;
  if (nul == limit) return false;
  e->key = reinterpret_cast<const char*>(key);
  e->key_len = static_cast<uint32_t>(nul - key);
  e->key_prefix = prefix_known ? prefix : KeyPrefix(e->key, e->key_len);
  const uint8_t* v = nul + 1;
  const size_t avail = static_cast<size_t>(limit - v);
  size_t size = 0;
  switch (e->type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_TIMESTAMP:
    case BSON_TYPE_INT64: size = 8; break;
    case BSON_TYPE_INT32: size = 4; break;
    case BSON_TYPE_OID: size = 12; break;
    case BSON_TYPE_DECIMAL128: size = 16; break;
    case BSON_TYPE_BOOL:
      if (avail < 1 || v[0] > 1) return false;
      size = 1;
      break;
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY: size = 0; break;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL:
      if (!CheckRawString(v, avail, &size)) return false;
      break;
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      if (avail < 4) return false;
      size = ReadLe32(v);
      if (size < 5) return false;
      break;
    }
    case BSON_TYPE_BINARY: {
      if (avail < 5) return false;
      const uint64_t l = ReadLe32(v);
      if (v[4] == BSON_SUBTYPE_BINARY_DEPRECATED && (l < 4 || 5 + l > avail || ReadLe32(v + 5) != l - 4)) return false;
      size = static_cast<size_t>(5 + l);
      break;
    }
    case BSON_TYPE_REGEX: {
      const auto* end1 = static_cast<const uint8_t*>(std::memchr(v, 0, avail));
      if (!end1) return false;
      const auto* end2 = static_cast<const uint8_t*>(std::memchr(end1 + 1, 0, static_cast<size_t>(limit - end1 - 1)));
      if (!end2) return false;
      size = static_cast<size_t>(end2 + 1 - v);
      break;
    }
    case BSON_TYPE_DBPOINTER:
      if (!CheckRawString(v, avail, &size)) return false;
      size += 12;
      break;
    case BSON_TYPE_CODEWSCOPE: {
      if (avail < 4) return false;
      const uint64_t total = ReadLe32(v);
      if (total < 14 || total > avail) return false;
      size_t code_size;
      if (!CheckRawString(v + 4, static_cast<size_t>(total - 4), &code_size)) return false;
      const size_t scope_at = 4 + code_size;
      if (scope_at + 4 > total || scope_at + ReadLe32(v + scope_at) != total) return false;
      size = static_cast<size_t>(total);
      break;
    }
    default: return false;
  }
  if (size > avail) return false;
  e->value = v;
  *p = v + size;
  return true;
}

}  // namespace quorvelle::raw_bson
