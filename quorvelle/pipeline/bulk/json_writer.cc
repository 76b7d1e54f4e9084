#include "quorvelle/pipeline/bulk/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

namespace quorvelle {

namespace {

// The word-at-a-time scanning and the key prefixes read bytes in
// little-endian order.
static_assert(std::endian::native == std::endian::little);

using common::Document;
using common::Value;
using common::ValueKind;

// ---- Output ----

// Writes into a std::string through a raw cursor: the string is grown
// ahead of the writing (the bytes past the cursor are scratch) and cut back
// to what was written when done. Each token checks for room once, not once
// per byte.
class Sink {
 public:
  Sink(std::string* s, size_t expected) : s_(s), start_(s->size()) {
    s_->resize(start_ + std::max<size_t>(expected, 64));
    p_ = s_->data() + start_;
    end_ = s_->data() + s_->size();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n more bytes; returns the cursor to write them at.
  [[gnu::always_inline]] char* Reserve(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) [[unlikely]]
      Grow(n);
    return p_;
  }
  void SetCursor(char* p) { p_ = p; }
  void Put(char c) {
    Reserve(1);
    *p_++ = c;
  }
  void Append(const char* data, size_t n) {
    Reserve(n);
    std::memcpy(p_, data, n);
    p_ += n;
  }
  template <size_t N>
  void Literal(const char (&text)[N]) {
    Append(text, N - 1);
  }

  void Commit() { s_->resize(static_cast<size_t>(p_ - s_->data())); }
  void Rollback() { s_->resize(start_); }

 private:
  [[gnu::noinline]] void Grow(size_t n) {
    const size_t used = static_cast<size_t>(p_ - s_->data());
    s_->resize(std::max(s_->size() * 2, used + n + 64));
    p_ = s_->data() + used;
    end_ = s_->data() + s_->size();
  }

  std::string* s_;
  const size_t start_;
  char* p_;
  char* end_;
};

// ---- Strings ----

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

constexpr char kHexDigits[] = "0123456789abcdef";

// The high bit of each byte of x that is not copied as is. Only the lowest
// flag is exact (borrows can raise false flags above it), which is all the
// caller uses.
inline uint64_t BytesNeedingCare(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t v) { return (v - kOnes) & ~v; };
  const uint64_t below_space = x - kOnes * 0x20;
  const uint64_t flags = (below_space & ~x) | has_zero(x ^ (kOnes * '"')) | has_zero(x ^ (kOnes * '\\')) |
                         has_zero(x ^ (kOnes * '<')) | has_zero(x ^ (kOnes * '>')) | has_zero(x ^ (kOnes * '&')) |
                         x;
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

// `floor`: see EscapeInto; null for the string's own start.
void AppendString(Sink& sink, const char* data, size_t len, const void* floor = nullptr) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  const unsigned char* const end = p + len;
  const auto* readable = floor ? static_cast<const unsigned char*>(floor) : p;
  if (len <= kSlice) {
    char* w = sink.Reserve(6 * len + 40);
    *w++ = '"';
    w = EscapeInto(w, p, end, end, readable, &p);
    *w++ = '"';
    sink.SetCursor(w);
    return;
  }
  // Long strings in slices, so the room made ahead stays small.
  sink.Put('"');
  while (p < end) {
    const unsigned char* const stop = p + std::min<size_t>(kSlice, static_cast<size_t>(end - p));
    char* w = sink.Reserve(6 * static_cast<size_t>(stop - p) + 40);
    sink.SetCursor(EscapeInto(w, p, stop, end, readable, &p));
  }
  sink.Put('"');
}

// `,"key":` (without the comma for the first member).
void AppendKey(Sink& sink, const char* key, size_t len, bool comma, const void* floor = nullptr) {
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

// ---- Scalars ----

void AppendInt(Sink& sink, int64_t v) {
  char* w = sink.Reserve(24);
  sink.SetCursor(std::to_chars(w, w + 24, v).ptr);
}

constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                             1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};
constexpr uint64_t kPow10Int[] = {1,
                                  10,
                                  100,
                                  1000,
                                  10000,
                                  100000,
                                  1000000,
                                  10000000,
                                  100000000,
                                  1000000000,
                                  10000000000,
                                  100000000000,
                                  1000000000000,
                                  10000000000000,
                                  100000000000000,
                                  1000000000000000,
                                  10000000000000000,
                                  100000000000000000};

// Most doubles in documents are short decimals in the plain-form range
// (prices, measures, ratios). For those, the fewest decimals k for which
// some integer n gives back v as n / 10^k are found directly, which is far
// cheaper than the general shortest-digits search. With n below 2^51 the
// doubles around v lie less than half of 10^-k apart, so only one n can
// work for each k and the one found at the smallest k is the shortest
// form: the same digits the general search gives. Anything else (large or
// long numbers, exponent form) answers false and takes the general path.
bool AppendShortPlainDouble(Sink& sink, double v) {
  const double magnitude = std::fabs(v);
  if (!(magnitude >= 1e-4 && magnitude < 1e6)) return false;
  constexpr double kLimit = 2251799813685248.0;  // 2^51
  for (int k = 0; k < static_cast<int>(std::size(kPow10)); ++k) {
    const double scaled = magnitude * kPow10[k];
    if (scaled >= kLimit) return false;
    const double rounded = std::nearbyint(scaled);
    // A working n lies within about one unit in the last place of `scaled`
    // (the error of v and of the product), so anything farther is skipped
    // before the exact but slower test by division.
    if (std::fabs(scaled - rounded) > scaled * 0x1p-50) continue;
    if (rounded / kPow10[k] != magnitude) continue;
    const uint64_t n = static_cast<uint64_t>(rounded);
    char* w = sink.Reserve(40);
    if (std::signbit(v)) *w++ = '-';
    const uint64_t integer = n / kPow10Int[k];
    w = std::to_chars(w, w + 24, integer).ptr;
    if (k > 0) {
      *w++ = '.';
      uint64_t fraction = n % kPow10Int[k];
      for (int i = k - 1; i >= 0; --i) {
        w[i] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
      }
      w += k;
    }
    sink.SetCursor(w);
    return true;
  }
  return false;
}

// False for NaN and the infinities, which JSON cannot hold.
bool AppendDouble(Sink& sink, double v) {
  if (!std::isfinite(v)) return false;
  if (AppendShortPlainDouble(sink, v)) return true;
  char buf[40];
  // The shortest digits that read back to v, as d[.ddd]e±XX.
  const char* const end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* const e = std::find(static_cast<const char*>(buf), end, 'e');
  int exponent = 0;
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  if (exponent < -4 || exponent >= 6) {
    sink.Append(buf, static_cast<size_t>(end - buf));
    return true;
  }
  // Plain form: at most 17 digits, 4 leading zeros, a sign and a point.
  char* w = sink.Reserve(32);
  const char* p = buf;
  if (*p == '-') *w++ = *p++;
  char digits[24];
  size_t n = 0;
  for (; p < e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  if (exponent < 0) {
    *w++ = '0';
    *w++ = '.';
    for (int i = -exponent - 1; i > 0; --i) *w++ = '0';
    std::memcpy(w, digits, n);
    w += n;
  } else {
    const size_t integer_digits = static_cast<size_t>(exponent) + 1;
    if (n <= integer_digits) {
      std::memcpy(w, digits, n);
      w += n;
      for (size_t i = n; i < integer_digits; ++i) *w++ = '0';
    } else {
      std::memcpy(w, digits, integer_digits);
      w += integer_digits;
      *w++ = '.';
      std::memcpy(w, digits + integer_digits, n - integer_digits);
      w += n - integer_digits;
    }
  }
  sink.SetCursor(w);
  return true;
}

const char* NonFiniteName(double v) { return std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf"; }

void AppendDigits(unsigned v, int width, char* at) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The date the zero time of the program's original decoder maps to.
constexpr int64_t kZeroTimeMillis = -62135596800000;

// False when the local year lies outside 0 to 9999.
bool AppendDate(Sink& sink, int64_t millis) {
  if (millis == kZeroTimeMillis) {
    sink.Literal("\"0001-01-01T00:00:00Z\"");
    return true;
  }
  int64_t seconds = millis / 1000;
  int64_t fraction = millis % 1000;
  if (fraction < 0) {
    fraction += 1000;
    --seconds;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return false;
  long offset = tm.tm_gmtoff;
  // RFC 3339 offsets have no seconds; a zone whose offset has them (local
  // mean time before standard zones) is written in UTC to keep the instant.
  if (offset % 60 != 0) {
    if (!gmtime_r(&t, &tm)) return false;
    offset = 0;
  }
  const int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return false;

  char* w = sink.Reserve(40);
  std::memcpy(w, "\"0000-00-00T00:00:00", 20);
  AppendDigits(static_cast<unsigned>(year), 4, w + 1);
  AppendDigits(static_cast<unsigned>(tm.tm_mon + 1), 2, w + 6);
  AppendDigits(static_cast<unsigned>(tm.tm_mday), 2, w + 9);
  AppendDigits(static_cast<unsigned>(tm.tm_hour), 2, w + 12);
  AppendDigits(static_cast<unsigned>(tm.tm_min), 2, w + 15);
  AppendDigits(static_cast<unsigned>(tm.tm_sec), 2, w + 18);
  size_t n = 20;
  if (fraction != 0) {
    w[n++] = '.';
    AppendDigits(static_cast<unsigned>(fraction), 3, w + n);
    n += 3;
    while (w[n - 1] == '0') --n;
  }
  if (offset == 0) {
    w[n++] = 'Z';
  } else {
    w[n++] = offset < 0 ? '-' : '+';
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    AppendDigits(static_cast<unsigned>(minutes / 60), 2, w + n);
    w[n + 2] = ':';
    AppendDigits(static_cast<unsigned>(minutes % 60), 2, w + n + 3);
    n += 5;
  }
  w[n++] = '"';
  sink.SetCursor(w + n);
  return true;
}

void AppendObjectIdHex(Sink& sink, const uint8_t* bytes) {
  char* w = sink.Reserve(26);
  w[0] = w[25] = '"';
  for (int i = 0; i < 12; ++i) {
    w[1 + 2 * i] = kHexDigits[bytes[i] >> 4];
    w[2 + 2 * i] = kHexDigits[bytes[i] & 0xF];
  }
  sink.SetCursor(w + 26);
}

void AppendBase64(Sink& sink, const uint8_t* p, size_t len) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char* w = sink.Reserve((len + 2) / 3 * 4 + 2);
  *w++ = '"';
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = kAlphabet[(v >> 6) & 63];
    *w++ = kAlphabet[v & 63];
  }
  if (i < len) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (i + 1 < len ? uint32_t{p[i + 1]} << 8 : 0);
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[(v >> 12) & 63];
    *w++ = i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
    *w++ = '=';
  }
  *w++ = '"';
  sink.SetCursor(w);
}

// Subtypes 0 (generic) and 2 (old generic) are plain byte strings; the
// others keep their subtype beside the bytes.
void AppendBinary(Sink& sink, uint8_t subtype, const uint8_t* p, size_t len) {
  if (subtype == BSON_SUBTYPE_BINARY || subtype == BSON_SUBTYPE_BINARY_DEPRECATED) {
    AppendBase64(sink, p, len);
    return;
  }
  sink.Literal("{\"Kind\":");
  AppendInt(sink, subtype);
  sink.Literal(",\"Data\":");
  AppendBase64(sink, p, len);
  sink.Put('}');
}

void AppendDecimal128(Sink& sink, const bson_decimal128_t& dec) {
  char buf[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, buf);
  AppendString(sink, buf, std::strlen(buf));
}

void AppendRegex(Sink& sink, std::string_view pattern, std::string_view options, const void* floor) {
  sink.Literal("{\"Pattern\":");
  AppendString(sink, pattern.data(), pattern.size(), floor);
  sink.Literal(",\"Options\":");
  AppendString(sink, options.data(), options.size(), floor);
  sink.Put('}');
}

void AppendDbPointer(Sink& sink, std::string_view collection, const uint8_t* oid, const void* floor) {
  sink.Literal("{\"Namespace\":");
  AppendString(sink, collection.data(), collection.size(), floor);
  sink.Literal(",\"Id\":");
  AppendObjectIdHex(sink, oid);
  sink.Put('}');
}

constexpr char kMinKeyJson[] = "-9223372036854775808";
constexpr char kMaxKeyJson[] = "9223372036854775807";

// ---- Key order ----

// A growable array that starts inside the writer (on the caller's stack)
// and moves to the heap only for unusually wide documents. Each document
// level pushes its members, sorts its own range and pops it when done.
template <class T, size_t kInline>
class SlotStack {
 public:
  size_t size() const { return size_; }
  T* data() { return data_; }
  void Push(const T& slot) {
    if (size_ == capacity_) Grow();
    data_[size_++] = slot;
  }
  void Truncate(size_t n) { size_ = n; }

 private:
  void Grow() {
    std::vector<T> bigger(capacity_ * 2);
    std::copy(data_, data_ + size_, bigger.begin());
    heap_.swap(bigger);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }

  T inline_[kInline];
  std::vector<T> heap_;
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

// The first 8 bytes of a key, zero-padded, as a big-endian number: two
// prefixes compare as integers the way their keys compare as bytes, unless
// they are equal. Most keys differ early, so most comparisons end here.
uint64_t KeyPrefix(const char* key, size_t len) {
  uint64_t v = 0;
  if (len >= 8) {
    std::memcpy(&v, key, 8);
  } else {
    for (size_t i = 0; i < len; ++i) v |= uint64_t{static_cast<uint8_t>(key[i])} << (8 * i);
  }
  return __builtin_bswap64(v);
}

// One member of a document level as the sort sees it: its key's prefix
// and length, and where it is (offset of the key in the BSON level, or
// index of the entry). `at` rises through the document, so of two equal
// keys the later sorts last. Small, so that sorting moves little.
struct KeySlot {
  uint64_t prefix;
  uint32_t key_len;
  uint32_t at;
};

// key_at(at) gives the key's bytes.
template <class KeyAt>
[[gnu::always_inline]] inline bool SlotLess(const KeySlot& a, const KeySlot& b, const KeyAt& key_at) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  // Equal prefixes: the first min(len, 8) bytes are equal.
  const size_t n = std::min(a.key_len, b.key_len);
  if (n > 8) {
    const int c = std::memcmp(key_at(a.at) + 8, key_at(b.at) + 8, n - 8);
    if (c != 0) return c < 0;
  }
  if (a.key_len != b.key_len) return a.key_len < b.key_len;
  return a.at < b.at;
}

template <class KeyAt>
[[gnu::always_inline]] inline bool SameKey(const KeySlot& a, const KeySlot& b, const KeyAt& key_at) {
  if (a.prefix != b.prefix || a.key_len != b.key_len) return false;
  return a.key_len <= 8 || std::memcmp(key_at(a.at) + 8, key_at(b.at) + 8, a.key_len - 8) == 0;
}

// ---- Raw BSON ----

uint32_t ReadLe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return BSON_UINT32_FROM_LE(v);
}

uint64_t ReadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return BSON_UINT64_FROM_LE(v);
}

struct RawElement {
  const char* key;
  uint64_t key_prefix;  // KeyPrefix of the key
  uint32_t key_len;
  uint8_t type;
  const uint8_t* value;  // the value's bytes, right after the key
};

// Checks the length-prefixed, NUL-terminated string at p (UTF-8, code and
// symbol values) against the `avail` bytes there; *size is its whole length.
bool CheckRawString(const uint8_t* p, size_t avail, size_t* size) {
  if (avail < 4) return false;
  const uint64_t l = ReadLe32(p);
  if (l == 0 || 4 + l > avail || p[4 + l - 1] != 0) return false;
  *size = static_cast<size_t>(4 + l);
  return true;
}

// The element at *p, which lies before `limit` (the document's final NUL).
// Every length is checked against the bytes that are there.
bool ParseElement(const uint8_t** p, const uint8_t* limit, RawElement* e) {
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
    case BSON_TYPE_INT64:
      size = 8;
      break;
    case BSON_TYPE_INT32:
      size = 4;
      break;
    case BSON_TYPE_OID:
      size = 12;
      break;
    case BSON_TYPE_DECIMAL128:
      size = 16;
      break;
    case BSON_TYPE_BOOL:
      if (avail < 1 || v[0] > 1) return false;
      size = 1;
      break;
    case BSON_TYPE_UNDEFINED:
    case BSON_TYPE_NULL:
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY:
      size = 0;
      break;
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
      if (v[4] == BSON_SUBTYPE_BINARY_DEPRECATED && (l < 4 || 5 + l > avail || ReadLe32(v + 5) != l - 4))
        return false;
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
    default:
      return false;
  }
  if (size > avail) return false;
  e->value = v;
  *p = v + size;
  return true;
}

// A document's bytes are well-formed at the top: length prefix equal to
// `len`, room for the final NUL, and that NUL there.
bool DocumentFrame(const uint8_t* data, size_t len) {
  return len >= 5 && ReadLe32(data) == len && data[len - 1] == 0;
}

// ---- The writer ----

class JsonWriter {
 public:
  explicit JsonWriter(Sink& sink) : sink_(sink) {}

  bool WriteTopRawDocument(const uint8_t* data, size_t len) {
    raw_floor_ = data;
    return WriteRawDocument(data, len, 1);
  }
  void OmitReservedTopLevelKeys() { omit_reserved_ = true; }
  bool WriteRawDocument(const uint8_t* data, size_t len, int depth);
  bool WriteDocument(const Document& doc, int depth);

  // The error for the caller: the member's dotted path and the reason.
  std::string Error() const;

 private:
  bool WriteRawArray(const uint8_t* data, size_t len, int depth);
  // A value already checked by ParseElement.
  bool WriteRawValue(uint8_t type, const uint8_t* v, int depth);
  bool WriteArray(const common::Array& arr, int depth);
  bool WriteValue(const Value& v, int depth);
  // Code, with the scope from a Document or from raw BSON, or none.
  bool WriteCode(std::string_view code, const Document* scope, const uint8_t* raw_scope, int depth);

  bool WriteDoubleOrFail(double v);
  bool WriteDateOrFail(int64_t millis);
  bool Fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }
  bool TooDeep() { return Fail("nested more than " + std::to_string(common::kMaxNestingDepth) + " levels deep"); }
  // Called by each level a failure passes through, innermost first.
  bool AddPath(std::string_view key) {
    path_.emplace_back(key);
    return false;
  }
  bool AddPath(size_t index) {
    path_.push_back(std::to_string(index));
    return false;
  }
  // Sorts the slots from `begin` on and drops all but the last of equal
  // keys, handing each dropped one to on_drop (false stops: the level
  // fails, and so does this); *end is the new end.
  template <class KeyAt, class OnDrop>
  bool SortLevel(size_t begin, const KeyAt& key_at, const OnDrop& on_drop, size_t* end);
  // Checks a value that is not written (the earlier of two equal keys) as
  // closely as one that is: nested documents must be sound too.
  bool CheckRawValue(uint8_t type, const uint8_t* v, int depth);

  Sink& sink_;
  std::string reason_;
  std::vector<std::string> path_;  // innermost first
  // Every level on the way down keeps its slots here: 512 covers a path of
  // ordinary documents through deep nesting without touching the heap.
  SlotStack<KeySlot, 512> slots_;
  // The start of the BSON being written: every byte from there on may be
  // read by the string scanner.
  const uint8_t* raw_floor_ = nullptr;
  bool omit_reserved_ = false;
};

std::string JsonWriter::Error() const {
  std::string where;
  if (path_.empty()) {
    where = "the document";
  } else {
    // Enough of the path to find the member; nesting failures can be deep.
    constexpr size_t kShownParts = 16;
    where = "\"";
    const size_t shown = std::min(path_.size(), kShownParts);
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) where += '.';
      where += path_[path_.size() - 1 - i];
    }
    if (shown < path_.size()) where += "...";
    where += '"';
  }
  return "cannot write " + where + " as JSON: " + reason_;
}

bool JsonWriter::WriteDoubleOrFail(double v) {
  if (AppendDouble(sink_, v)) return true;
  return Fail(std::string("unsupported value ") + NonFiniteName(v));
}

bool JsonWriter::WriteDateOrFail(int64_t millis) {
  if (AppendDate(sink_, millis)) return true;
  return Fail("the date " + std::to_string(millis) + " ms after 1970 has a year outside 0 to 9999");
}

template <class KeyAt, class OnDrop>
bool JsonWriter::SortLevel(size_t begin, const KeyAt& key_at, const OnDrop& on_drop, size_t* end) {
  KeySlot* const first = slots_.data() + begin;
  KeySlot* const last = slots_.data() + slots_.size();
  std::sort(first, last, [&](const KeySlot& a, const KeySlot& b) { return SlotLess(a, b, key_at); });
  // Keep the last of each run of equal keys (the later member).
  KeySlot* kept = first;
  for (KeySlot* slot = first; slot != last; ++slot) {
    if (slot + 1 != last && SameKey(*slot, slot[1], key_at)) {
      if (!on_drop(*slot)) return false;
      continue;
    }
    *kept++ = *slot;
  }
  slots_.Truncate(begin + static_cast<size_t>(kept - first));
  *end = slots_.size();
  return true;
}

bool JsonWriter::WriteRawDocument(const uint8_t* data, size_t len, int depth) {
  if (depth > common::kMaxNestingDepth) return TooDeep();
  if (!DocumentFrame(data, len)) return Fail("corrupt BSON");
  const uint8_t* const limit = data + len - 1;
  const size_t begin = slots_.size();
  const uint8_t* p = data + 4;
  const bool omit_reserved = omit_reserved_ && depth == 1;
  while (p < limit) {
    RawElement e;
    if (!ParseElement(&p, limit, &e)) {
      slots_.Truncate(begin);
      return Fail("corrupt BSON");
    }
    if (omit_reserved && IsReservedTopLevelKey(std::string_view(e.key, e.key_len))) continue;
    slots_.Push(KeySlot{e.key_prefix, e.key_len,
                        static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(e.key) - data)});
  }
  auto key_at = [data](uint32_t at) { return reinterpret_cast<const char*>(data + at); };
  auto check_dropped = [&](const KeySlot& slot) {
    const uint8_t* key = data + slot.at;
    return CheckRawValue(key[-1], key + slot.key_len + 1, depth) ||
           AddPath(std::string_view(reinterpret_cast<const char*>(key), slot.key_len));
  };
  size_t end;
  if (!SortLevel(begin, key_at, check_dropped, &end)) {
    slots_.Truncate(begin);
    return false;
  }
  sink_.Put('{');
  for (size_t i = begin; i < end; ++i) {
    // Copied: nested levels may move the slots to the heap.
    const KeySlot slot = slots_.data()[i];
    const uint8_t* key = data + slot.at;
    AppendKey(sink_, reinterpret_cast<const char*>(key), slot.key_len, i > begin, raw_floor_);
    // The element's type byte comes right before its key, its value right
    // after the key's NUL.
    if (!WriteRawValue(key[-1], key + slot.key_len + 1, depth)) {
      slots_.Truncate(begin);
      return AddPath(std::string_view(reinterpret_cast<const char*>(key), slot.key_len));
    }
  }
  slots_.Truncate(begin);
  sink_.Put('}');
  return true;
}

bool JsonWriter::CheckRawValue(uint8_t type, const uint8_t* v, int depth) {
  const uint8_t* doc;
  if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY)
    doc = v;
  else if (type == BSON_TYPE_CODEWSCOPE)
    doc = v + 8 + ReadLe32(v + 4);
  else
    return true;  // ParseElement has checked it whole
  if (depth + 1 > common::kMaxNestingDepth) return TooDeep();
  const size_t len = ReadLe32(doc);
  if (!DocumentFrame(doc, len)) return Fail("corrupt BSON");
  const uint8_t* const limit = doc + len - 1;
  const uint8_t* p = doc + 4;
  while (p < limit) {
    RawElement e;
    if (!ParseElement(&p, limit, &e)) return Fail("corrupt BSON");
    if (!CheckRawValue(e.type, e.value, depth + 1)) return false;
  }
  return true;
}

bool JsonWriter::WriteRawArray(const uint8_t* data, size_t len, int depth) {
  if (depth > common::kMaxNestingDepth) return TooDeep();
  if (!DocumentFrame(data, len)) return Fail("corrupt BSON");
  const uint8_t* const limit = data + len - 1;
  const uint8_t* p = data + 4;
  sink_.Put('[');
  for (size_t index = 0; p < limit; ++index) {
    RawElement e;
    if (!ParseElement(&p, limit, &e)) return Fail("corrupt BSON");
    if (index > 0) sink_.Put(',');
    if (!WriteRawValue(e.type, e.value, depth)) return AddPath(index);
  }
  sink_.Put(']');
  return true;
}

bool JsonWriter::WriteRawValue(uint8_t type, const uint8_t* v, int depth) {
  switch (type) {
    case BSON_TYPE_DOUBLE: {
      double d;
      const uint64_t bits = ReadLe64(v);
      std::memcpy(&d, &bits, sizeof d);
      return WriteDoubleOrFail(d);
    }
    case BSON_TYPE_UTF8:
    case BSON_TYPE_SYMBOL:
      AppendString(sink_, reinterpret_cast<const char*>(v + 4), ReadLe32(v) - 1, raw_floor_);
      return true;
    case BSON_TYPE_DOCUMENT:
      return WriteRawDocument(v, ReadLe32(v), depth + 1);
    case BSON_TYPE_ARRAY:
      return WriteRawArray(v, ReadLe32(v), depth + 1);
    case BSON_TYPE_BINARY: {
      const uint32_t len = ReadLe32(v);
      const uint8_t subtype = v[4];
      // Subtype 2 repeats the length inside its bytes.
      if (subtype == BSON_SUBTYPE_BINARY_DEPRECATED)
        AppendBinary(sink_, subtype, v + 9, len - 4);
      else
        AppendBinary(sink_, subtype, v + 5, len);
      return true;
    }
    case BSON_TYPE_UNDEFINED:
      sink_.Literal("{}");
      return true;
    case BSON_TYPE_OID:
      AppendObjectIdHex(sink_, v);
      return true;
    case BSON_TYPE_BOOL:
      if (v[0])
        sink_.Literal("true");
      else
        sink_.Literal("false");
      return true;
    case BSON_TYPE_DATE_TIME:
      return WriteDateOrFail(static_cast<int64_t>(ReadLe64(v)));
    case BSON_TYPE_NULL:
      sink_.Literal("null");
      return true;
    case BSON_TYPE_REGEX: {
      const char* pattern = reinterpret_cast<const char*>(v);
      const size_t pattern_len = std::strlen(pattern);
      AppendRegex(sink_, std::string_view(pattern, pattern_len), pattern + pattern_len + 1, raw_floor_);
      return true;
    }
    case BSON_TYPE_DBPOINTER: {
      const uint32_t l = ReadLe32(v);
      AppendDbPointer(sink_, std::string_view(reinterpret_cast<const char*>(v + 4), l - 1), v + 4 + l, raw_floor_);
      return true;
    }
    case BSON_TYPE_CODE:
      return WriteCode(std::string_view(reinterpret_cast<const char*>(v + 4), ReadLe32(v) - 1), nullptr, nullptr,
                       depth);
    case BSON_TYPE_CODEWSCOPE: {
      // Total length, then the code as a string, then the scope document.
      const uint32_t l = ReadLe32(v + 4);
      return WriteCode(std::string_view(reinterpret_cast<const char*>(v + 8), l - 1), nullptr, v + 8 + l, depth);
    }
    case BSON_TYPE_INT32:
      AppendInt(sink_, static_cast<int32_t>(ReadLe32(v)));
      return true;
    case BSON_TYPE_TIMESTAMP:
      // Increment in the low 4 bytes, seconds in the high 4: the same 64-bit
      // number the oplog position is.
    case BSON_TYPE_INT64:
      AppendInt(sink_, static_cast<int64_t>(ReadLe64(v)));
      return true;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t dec;
      dec.low = ReadLe64(v);
      dec.high = ReadLe64(v + 8);
      AppendDecimal128(sink_, dec);
      return true;
    }
    case BSON_TYPE_MAXKEY:
      sink_.Literal(kMaxKeyJson);
      return true;
    case BSON_TYPE_MINKEY:
      sink_.Literal(kMinKeyJson);
      return true;
    default:
      return Fail("corrupt BSON");
  }
}

bool JsonWriter::WriteCode(std::string_view code, const Document* scope, const uint8_t* raw_scope, int depth) {
  sink_.Literal("{\"Code\":");
  AppendString(sink_, code.data(), code.size());
  sink_.Literal(",\"Scope\":");
  if (scope) {
    if (!WriteDocument(*scope, depth + 1)) return AddPath("Scope");
  } else if (raw_scope) {
    if (!WriteRawDocument(raw_scope, ReadLe32(raw_scope), depth + 1)) return AddPath("Scope");
  } else {
    sink_.Literal("null");
  }
  sink_.Put('}');
  return true;
}

bool JsonWriter::WriteDocument(const Document& doc, int depth) {
  if (depth > common::kMaxNestingDepth) return TooDeep();
  const size_t begin = slots_.size();
  const std::vector<Document::Entry>& entries = doc.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& key = entries[i].key;
    slots_.Push(KeySlot{KeyPrefix(key.data(), key.size()), static_cast<uint32_t>(key.size()), static_cast<uint32_t>(i)});
  }
  auto key_at = [&entries](uint32_t at) { return entries[at].key.data(); };
  size_t end;
  SortLevel(begin, key_at, [](const KeySlot&) { return true; }, &end);
  sink_.Put('{');
  for (size_t i = begin; i < end; ++i) {
    const Document::Entry* entry = &entries[slots_.data()[i].at];
    AppendKey(sink_, entry->key.data(), entry->key.size(), i > begin);
    if (!WriteValue(entry->value, depth)) {
      slots_.Truncate(begin);
      return AddPath(entry->key);
    }
  }
  slots_.Truncate(begin);
  sink_.Put('}');
  return true;
}

bool JsonWriter::WriteArray(const common::Array& arr, int depth) {
  if (depth > common::kMaxNestingDepth) return TooDeep();
  sink_.Put('[');
  for (size_t i = 0; i < arr.size(); ++i) {
    if (i > 0) sink_.Put(',');
    if (!WriteValue(arr[i], depth)) return AddPath(i);
  }
  sink_.Put(']');
  return true;
}

bool JsonWriter::WriteValue(const Value& v, int depth) {
  switch (v.kind()) {
    case ValueKind::kDouble:
      return WriteDoubleOrFail(v.AsDouble());
    case ValueKind::kString:
    case ValueKind::kSymbol: {
      const std::string_view s = v.AsString();
      AppendString(sink_, s.data(), s.size());
      return true;
    }
    case ValueKind::kDocument:
      return WriteDocument(*v.AsDocument(), depth + 1);
    case ValueKind::kArray:
      return WriteArray(*v.AsArray(), depth + 1);
    case ValueKind::kBinary: {
      const std::string_view bytes = v.AsString();
      AppendBinary(sink_, v.BinarySubtype(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      return true;
    }
    case ValueKind::kUndefined:
    case ValueKind::kOpaque:
      sink_.Literal("{}");
      return true;
    case ValueKind::kObjectId:
      AppendObjectIdHex(sink_, v.AsObjectId().bytes);
      return true;
    case ValueKind::kBool:
      if (v.AsBool())
        sink_.Literal("true");
      else
        sink_.Literal("false");
      return true;
    case ValueKind::kDate:
      return WriteDateOrFail(v.AsDateMillis());
    case ValueKind::kNull:
      sink_.Literal("null");
      return true;
    case ValueKind::kRegex:
      AppendRegex(sink_, v.AsString(), v.RegexOptions(), nullptr);
      return true;
    case ValueKind::kDbPointer:
      AppendDbPointer(sink_, v.AsString(), v.AsObjectId().bytes, nullptr);
      return true;
    case ValueKind::kCode:
      return WriteCode(v.AsString(), nullptr, nullptr, depth);
    case ValueKind::kCodeWithScope:
      return WriteCode(v.AsString(), v.Scope(), nullptr, depth);
    case ValueKind::kInt32:
      AppendInt(sink_, v.AsInt32());
      return true;
    case ValueKind::kTimestamp:
      AppendInt(sink_, v.TimestampValue());
      return true;
    case ValueKind::kInt64:
      AppendInt(sink_, v.AsInt64());
      return true;
    case ValueKind::kDecimal128:
      AppendDecimal128(sink_, v.AsDecimal128());
      return true;
    case ValueKind::kMaxKey:
      sink_.Literal(kMaxKeyJson);
      return true;
    case ValueKind::kMinKey:
      sink_.Literal(kMinKeyJson);
      return true;
  }
  return Fail("unknown value kind");
}

}  // namespace

std::optional<std::string> AppendDocumentJson(const uint8_t* data, size_t len, std::string* out) {
  if (data == nullptr) return std::string("cannot write the document as JSON: no document");
  // A document's JSON is rarely more than half again its BSON size.
  Sink sink(out, len + len / 2 + 16);
  JsonWriter writer(sink);
  if (writer.WriteTopRawDocument(data, len)) {
    sink.Commit();
    return std::nullopt;
  }
  sink.Rollback();
  return writer.Error();
}

bool IsReservedTopLevelKey(std::string_view key) {
  return key.size() >= 3 && key[0] == '_' &&
         (key == "_id" || key == "_type" || key == "_index" || key == "_score" || key == "_source");
}

std::optional<std::string> AppendDocumentJsonWithoutReservedKeys(const bson_t* doc, std::string* out) {
  if (doc == nullptr) return std::string("cannot write the document as JSON: no document");
  const uint8_t* data = bson_get_data(doc);
  Sink sink(out, doc->len + doc->len / 2 + 16);
  JsonWriter writer(sink);
  writer.OmitReservedTopLevelKeys();
  if (writer.WriteTopRawDocument(data, doc->len)) {
    sink.Commit();
    return std::nullopt;
  }
  sink.Rollback();
  return writer.Error();
}

std::optional<std::string> AppendDocumentJson(const bson_t* doc, std::string* out) {
  if (doc == nullptr) return std::string("cannot write the document as JSON: no document");
  return AppendDocumentJson(bson_get_data(doc), doc->len, out);
}

std::optional<std::string> AppendDocumentJson(const common::Document& doc, std::string* out) {
  Sink sink(out, 64 * doc.size() + 16);
  JsonWriter writer(sink);
  if (writer.WriteDocument(doc, 1)) {
    sink.Commit();
    return std::nullopt;
  }
  sink.Rollback();
  return writer.Error();
}

void AppendJsonString(std::string_view text, std::string* out) {
  Sink sink(out, text.size() + 2);
  AppendString(sink, text.data(), text.size());
  sink.Commit();
}

}  // namespace quorvelle
