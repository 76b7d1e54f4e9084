#include "quorvelle/pipeline/bulk/json_escape.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvelle::json_internal {

namespace {

// The word-at-a-time scanning reads bytes in little-endian order.
static_assert(std::endian::native == std::endian::little);

// 0: copied as is; 1: an ASCII byte that is escaped; 2: starts a multi-byte
// sequence (or is not UTF-8 at all).
constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 0x20; ++c) classes[c] = 1;
  classes['"'] = classes['\\'] = classes['<'] = classes['>'] = classes['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) classes[c] = 2;
  return classes;
}
constexpr std::array<uint8_t, 256> kByteClass = MakeByteClasses();

#if defined(__SSE2__)
// A bit for each of the 16 bytes of x that is not copied as is, exact.
// Signed bytes below 0x20 are the control characters and every byte from
// 0x80 on, which is what the byte classes mark too.
inline unsigned BlockNeedingCare(__m128i x) {
  __m128i care = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
  care = _mm_or_si128(care, _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  care = _mm_or_si128(care, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  care = _mm_or_si128(care, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
  care = _mm_or_si128(care, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
  care = _mm_or_si128(care, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(care));
}
#endif

// The high bit of each byte of x that is not copied as is. Only the lowest
// flag is exact (borrows can raise false flags above it), which is all the
// caller uses.
inline uint64_t BytesNeedingCare(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v; };
  const uint64_t below_space = x - kOnes * 0x20;
  const uint64_t flags = (below_space & ~x) | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) |
                         has_zero(x ^ (kOnes * '<')) | has_zero(x ^ (kOnes * '>')) | has_zero(x ^ (kOnes * '&')) | x;
  return flags & kHigh;
}

// The length of the valid UTF-8 sequence at p, or 0 when the byte there
// does not start one (overlong forms, surrogates and code points past
// U+10FFFF are not valid).
size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

char* WriteUnicodeEscape(char* w, const char (&hex4)[5]) {
  *w++ = '\\';
  *w++ = 'u';
  std::memcpy(w, hex4, 4);
  return w + 4;
}

// How each ASCII byte of class 1 is written: the short escapes JSON has for
// the quote, the backslash and three controls, \u00XX for the rest.
struct AsciiEscape {
  char text[7];
  uint8_t len;
};
constexpr std::array<AsciiEscape, 0x80> MakeAsciiEscapes() {
  std::array<AsciiEscape, 0x80> escapes{};
  for (int c = 0; c < 0x80; ++c) {
    AsciiEscape& e = escapes[c];
    const char brief = c == '"' ? '"' : c == '\\' ? '\\' : c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : 0;
    if (brief != 0) {
      e = AsciiEscape{{'\\', brief}, 2};
    } else {
      e = AsciiEscape{{'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]}, 6};
    }
  }
  return escapes;
}
constexpr std::array<AsciiEscape, 0x80> kAsciiEscape = MakeAsciiEscapes();

// Writes the byte (or UTF-8 sequence) at *p that needs a look of its own,
// at w, and moves *p past it. At most 6 bytes per byte consumed; the room
// for 8 is there (the caller's slack), so an escape is copied as one word.
char* WriteSpecial(const unsigned char** p, const unsigned char* end, char* w) {
  const unsigned char c = **p;
  if (kByteClass[c] == 1) {
    ++*p;
    const AsciiEscape& e = kAsciiEscape[c];
    std::memcpy(w, e.text, 8);
    return w + e.len;
  }
  const size_t n = Utf8SequenceLength(*p, end);
  if (n == 0) {
    ++*p;
    return WriteUnicodeEscape(w, "fffd");
  }
  if (n == 3 && c == 0xE2 && (*p)[1] == 0x80 && ((*p)[2] == 0xA8 || (*p)[2] == 0xA9)) {
    // Valid JSON, but not valid inside a JavaScript string literal.
    const bool line = (*p)[2] == 0xA8;
    *p += 3;
    return WriteUnicodeEscape(w, line ? "2028" : "2029");
  }
  std::memcpy(w, *p, n);
  *p += n;
  return w + n;
}

// Copies [p, stop) to w, escaped, and returns the new w. `end` is the end
// of the whole string: a multi-byte sequence may run past `stop` up to it.
// Bytes from `floor` on may be read (the string's own start, or the start
// of the BSON buffer around it). The caller has made room for 6 bytes per
// byte, plus 32.
char* EscapeInto(char* w, const unsigned char* p, const unsigned char* stop, const unsigned char* end,
                 const unsigned char* floor, const unsigned char** resume) {
  while (p < stop) {
#if defined(__SSE2__)
    // Text rarely needs escapes: copy it sixteen bytes at a time (the
    // caller's room holds the whole block) up to the first that does.
    if (stop - p >= 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      unsigned care = BlockNeedingCare(block);
      if (care == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), block);
        w += 16;
        p += 16;
        continue;
      }
      // The escapes of ASCII bytes are taken from the block's own mask, one
      // after the other, each clean run copied from a copy of the block
      // (whose second half is slack: nothing past the block is read); a
      // multi-byte sequence, which may reach past the block, ends it.
      alignas(16) unsigned char copy[32];
      _mm_store_si128(reinterpret_cast<__m128i*>(copy), block);
      _mm_store_si128(reinterpret_cast<__m128i*>(copy + 16), _mm_setzero_si128());
      const unsigned char* const block_start = p;
      size_t at = 0;
      while (care != 0) {
        const size_t special = static_cast<size_t>(__builtin_ctz(care));
        std::memcpy(w, copy + at, 16);
        w += special - at;
        at = special;
        if (kByteClass[block_start[at]] != 1) break;
        const AsciiEscape& e = kAsciiEscape[block_start[at++]];
        std::memcpy(w, e.text, 8);
        w += e.len;
        care &= care - 1;
      }
      p = block_start + at;
      if (care != 0) {
        w = WriteSpecial(&p, end, w);
        continue;
      }
      std::memcpy(w, copy + at, 16);
      w += 16 - at;
      p = block_start + 16;
      continue;
    }
#endif
    if (stop - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      const uint64_t care = BytesNeedingCare(x);
      std::memcpy(w, p, 8);
      if (care == 0) {
        w += 8;
        p += 8;
        continue;
      }
      const size_t clean = static_cast<size_t>(__builtin_ctzll(care)) / 8;
      w += clean;
      p += clean;
    } else if (stop - floor >= 8) {
      // Fewer than 8 bytes left, but 8 readable ones end at `stop`: look at
      // them in one word, with the bytes before p shifted out and replaced
      // by harmless ones.
      const size_t tail = static_cast<size_t>(stop - p);
      uint64_t x;
      std::memcpy(&x, stop - 8, 8);
      const unsigned shift = static_cast<unsigned>(8 * (8 - tail));
      x = (x >> shift) | (0x6161616161616161ULL << (64 - shift));
      if (BytesNeedingCare(x) == 0) {
        std::memcpy(w, &x, 8);
        w += tail;
        p = stop;
        break;
      }
    }
    if (kByteClass[*p] == 0) {
      *w++ = static_cast<char>(*p++);
      continue;
    }
    w = WriteSpecial(&p, end, w);
  }
  *resume = p;
  return w;
}

constexpr size_t kSlice = 1024;
// The least a slice holds before the sink is grown for it instead.
constexpr size_t kLeastSlice = 64;

// The room a slice of n bytes needs at worst.
constexpr size_t WorstCase(size_t n) { return 6 * n + 40; }

}  // namespace

void AppendString(Sink& sink, const char* data, size_t len, const void* floor) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* const end = p + len;
  const auto* readable = floor ? static_cast<const unsigned char*>(floor) : p;
  if (len <= kLeastSlice || (len <= kSlice && WorstCase(len) <= sink.Room())) {
    char* w = sink.Reserve(WorstCase(len));
    *w++ = '"';
    w = EscapeInto(w, p, end, end, readable, &p);
    *w++ = '"';
    sink.SetCursor(w);
    return;
  }
  // Longer strings in slices, each as long as the room already made holds
  // at worst: text rarely needs escapes, so the sink grows only once it is
  // nearly full, instead of by six times the string (clearing, and often
  // moving, far more than is written).
  sink.Put('"');
  while (p < end) {
    size_t slice = std::min<size_t>(kSlice, static_cast<size_t>(end - p));
    if (sink.Room() >= WorstCase(kLeastSlice)) slice = std::min(slice, (sink.Room() - 40) / 6);
    const unsigned char* const stop = p + slice;
    char* w = sink.Reserve(WorstCase(slice));
    sink.SetCursor(EscapeInto(w, p, stop, end, readable, &p));
  }
  sink.Put('"');
}

void AppendKey(Sink& sink, const char* key, size_t len, bool comma, const void* floor) {
  if (len > kSlice) {
    if (comma) sink.Put(',');
    AppendString(sink, key, len, floor);
    sink.Put(':');
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(key);
  char* w = sink.Reserve(6 * len + 40);
  if (comma) *w++ = ',';
  *w++ = '"';
  const auto* readable = floor ? static_cast<const unsigned char*>(floor) : p;
  w = EscapeInto(w, p, p + len, p + len, readable, &p);
  *w++ = '"';
  *w++ = ':';
  sink.SetCursor(w);
}

}  // namespace quorvelle::json_internal
