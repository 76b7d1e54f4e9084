#include "quorvelle/pipeline/bulk/json_escape.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// Writes the byte (or UTF-8 sequence) at *p that needs a look of its own,
// at w, and moves *p past it. At most 6 bytes per byte consumed.
char* WriteSpecial(const unsigned char** p, const unsigned char* end, char* w) {
  const unsigned char c = **p;
  if (kByteClass[c] == 1) {
    ++*p;
    switch (c) {
      case '"':
      case '\\':
        *w++ = '\\';
        *w++ = static_cast<char>(c);
        return w;
      case '\n':
        *w++ = '\\';
        *w++ = 'n';
        return w;
      case '\r':
        *w++ = '\\';
        *w++ = 'r';
        return w;
      case '\t':
        *w++ = '\\';
        *w++ = 't';
        return w;
      default: {
        const char hex4[5] = {'0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF], 0};
        return WriteUnicodeEscape(w, hex4);
      }
    }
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
