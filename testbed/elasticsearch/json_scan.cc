#include "testbed/elasticsearch/json_scan.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace testbed::elasticsearch {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// An escape's length from its letter, the byte after the backslash: 2 for
// a two-byte escape, 6 for \u, 0 for a letter the parser refuses.
constexpr std::array<uint8_t, 256> kEscapeLength = [] {
  std::array<uint8_t, 256> t{};
  for (char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) t[static_cast<unsigned char>(c)] = 2;
  t['u'] = 6;
  return t;
}();
bool IsShortEscape(char c) { return kEscapeLength[static_cast<unsigned char>(c)] == 2; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A hex digit's value, or -1.
constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                  : int8_t{-1};
  }
  return t;
}();

// The four hex digits of a \u escape, or a negative number: a digit of -1
// makes the whole negative, as shifts and ors keep the sign.
int32_t Hex4(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return int32_t{kHexValue[u[0]]} << 12 | int32_t{kHexValue[u[1]]} << 8 | int32_t{kHexValue[u[2]]} << 4 |
         int32_t{kHexValue[u[3]]};
}

// The length of the UTF-8 sequence at s (whose first byte is 0x80 or
// more), or 0 when the full parser would refuse it: the ranges of RFC 3629,
// so no overlong forms, surrogates or code points past U+10FFFF.
size_t Utf8Length(const unsigned char* s, size_t n) {
  auto in = [&](size_t k, unsigned char lo, unsigned char hi) { return k < n && s[k] >= lo && s[k] <= hi; };
  unsigned char c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

// Keys are short: a loop of their own beats two calls into the library.
bool IsPlainKey(std::string_view key) {
  bool blank = true;
  for (char c : key) {
    if (c == '.') return false;
    blank = blank && c == ' ';
  }
  return !blank;
}

// Whether any of the 8 bytes ends a plain run of string bytes: a quote, a
// backslash, a control character or a byte of a multi-byte sequence.
bool AnyNotPlain(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t below_space = (v - 0x20 * kOnes) & ~v & kHigh;
  return ((v & kHigh) | below_space | has_zero(v ^ (0x22 * kOnes)) | has_zero(v ^ (0x5C * kOnes))) != 0;
}

// All of [first, last) as an integer of type T; false when it does not fit.
template <class T>
bool WholeNumber(const char* first, const char* last, T* out) {
  auto [end, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && end == last;
}

class Scanner {
 public:
  // Tokens go to the end of *tokens; their `end` counts from the first.
  Scanner(std::string_view text, std::vector<JsonToken>* tokens)
      : s_(text.data()), n_(text.size()), tokens_(tokens), base_(tokens->size()) {}

  bool Document() {
    SkipSpace();
    if (!Value(JsonToken::kNoKey, 0, false, 1)) return false;
    SkipSpace();
    return i_ == n_;
  }

 private:
  void SkipSpace() {
    while (i_ < n_ && IsSpace(s_[i_])) ++i_;
  }

  bool Value(uint32_t key_offset, uint32_t key_size, bool plain_key, size_t depth) {
    if (i_ >= n_) return false;
    // Filled where it lies: a token built aside and copied in stalls the
    // copy on reading back its freshly written fields.
    const size_t index = tokens_->size();  // in *tokens_, not yet from base_
    JsonToken& token = tokens_->emplace_back();
    token.key_offset = key_offset;
    token.key_size = key_size;
    token.plain_key = plain_key;
    switch (s_[i_]) {
      case '{': return Container(index, JsonToken::Kind::kObject, '}', depth);
      case '[': return Container(index, JsonToken::Kind::kArray, ']', depth);
      case '"':
        token.kind = JsonToken::Kind::kString;
        return String(&token.offset, &token.size, &token.escaped);
      case 't': token.kind = JsonToken::Kind::kTrue; return Literal("true");
      case 'f': token.kind = JsonToken::Kind::kFalse; return Literal("false");
      case 'n': token.kind = JsonToken::Kind::kNull; return Literal("null");
      default: return Number(&token);
    }
  }

  // `index` is the container's own token, already in the tape.
  bool Container(size_t index, JsonToken::Kind kind, char close, size_t depth) {
    if (depth > JsonTape::kMaxDepth) return false;
    (*tokens_)[index].kind = kind;
    ++i_;
    SkipSpace();
    if (i_ < n_ && s_[i_] == close) {
      ++i_;
    } else {
      for (;;) {
        uint32_t member_offset = JsonToken::kNoKey, member_size = 0;
        bool plain_key = false;
        if (kind == JsonToken::Kind::kObject) {
          bool escaped = false;
          if (i_ >= n_ || s_[i_] != '"' || !String(&member_offset, &member_size, &escaped) || escaped) return false;
          plain_key = IsPlainKey(std::string_view(s_ + member_offset, member_size));
          SkipSpace();
          if (i_ >= n_ || s_[i_] != ':') return false;
          ++i_;
          SkipSpace();
        }
        if (!Value(member_offset, member_size, plain_key, depth + 1)) return false;
        SkipSpace();
        if (i_ >= n_) return false;
        if (s_[i_] == close) {
          ++i_;
          break;
        }
        if (s_[i_] != ',') return false;
        ++i_;
        SkipSpace();
      }
    }
    (*tokens_)[index].end = static_cast<uint32_t>(tokens_->size() - base_);
    return true;
  }

#if defined(__SSE2__)
  // Bit k set: byte k of the 32 at p may end a plain run (a quote, a
  // backslash, a control character or a byte of a multi-byte sequence).
  static uint32_t SpecialMask(const char* p) {
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    auto special = [&](__m128i v) {
      // Signed, bytes from 0x80 are negative: below 0x20 takes them too.
      return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
    };
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    return special(low) | special(high) << 16;
  }
#endif

  // The byte at p, inside a string and not its closing quote, starts an
  // escape or a multi-byte sequence, or is a control character: *next is
  // the index past the escape or sequence, and false means the parser
  // refuses it (or, for surrogate escapes, that it is the parser's to read).
  bool Special(size_t p, bool* escaped, size_t* next) const {
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
    const unsigned char c = u[p];
    if (c == '\\') {
      *escaped = true;
      if (p + 6 <= n_) {
        // Not a branch on the letter: text bodies mix two-byte and \u
        // escapes at random, and the guess would often be wrong. The four
        // bytes after the letter are read for either.
        const size_t length = kEscapeLength[u[p + 1]];
        const int32_t code = Hex4(s_ + p + 2);
        // Surrogate pairs are left to the full parser.
        const bool bad_code = code < 0 || (code >= 0xD800 && code <= 0xDFFF);
        if (length == 0 || (length == 6 && bad_code)) return false;
        *next = p + length;
        return true;
      }
      // The last bytes of the text, where a \u escape cannot fit.
      if (p + 1 >= n_ || !IsShortEscape(s_[p + 1])) return false;
      *next = p + 2;
      return true;
    }
    if (c < 0x20) return false;
    const size_t len = Utf8Length(u + p, n_ - p);
    if (len == 0) return false;
    *next = p + len;
    return true;
  }

  // At the opening quote; leaves i_ past the closing one.
  bool String(uint32_t* offset, uint32_t* size, bool* escaped) {
    const size_t start = i_ + 1;
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
    size_t i = start;
    size_t end;  // the closing quote
    auto close = [&] {
      *offset = static_cast<uint32_t>(start);
      *size = static_cast<uint32_t>(end - start);
      i_ = end + 1;
      return true;
    };
#if defined(__SSE2__)
    // Every special byte of a block is taken from one mask: text bodies
    // carry an escape every few words, and loading again after each one
    // would read most of their bytes twice.
    while (i + 32 <= n_) {
      const size_t block = i;
      uint32_t mask = SpecialMask(s_ + block);
      i = block + 32;
      while (mask != 0) {
        const size_t p = block + static_cast<size_t>(__builtin_ctz(mask));
        if (u[p] == '"') {
          end = p;
          return close();
        }
        size_t next;
        if (!Special(p, escaped, &next)) return false;
        if (next >= block + 32) {
          i = next;
          break;
        }
        // The escape's or sequence's own bytes are not looked at again.
        mask &= ~uint32_t{0} << (next - block);
      }
    }
#endif
    // The last bytes of the text (or all of them without SSE2): plain
    // words are stepped over eight bytes at a time.
    for (;;) {
      while (i + 8 <= n_) {
        uint64_t v;
        std::memcpy(&v, s_ + i, 8);
        if (AnyNotPlain(v)) break;
        i += 8;
      }
      if (i >= n_) return false;
      const unsigned char c = u[i];
      if (c == '"') {
        end = i;
        return close();
      }
      if (c >= 0x20 && c < 0x80 && c != '\\') {
        ++i;
        continue;
      }
      if (!Special(i, escaped, &i)) return false;
    }
  }

  bool Literal(std::string_view word) {
    if (n_ - i_ < word.size() || std::memcmp(s_ + i_, word.data(), word.size()) != 0) return false;
    i_ += word.size();
    return true;
  }

  // The grammar of RFC 8259, classified as the full parser does: integers
  // with a sign are signed, without one unsigned, and either becomes a
  // double when it does not fit.
  bool Number(JsonToken* token) {
    const size_t start = i_;
    bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= n_) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < n_ && IsDigit(s_[i_])) ++i_;
    } else {
      return false;
    }
    bool is_float = false;
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      if (i_ >= n_ || !IsDigit(s_[i_])) return false;
      while (i_ < n_ && IsDigit(s_[i_])) ++i_;
      is_float = true;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n_ || !IsDigit(s_[i_])) return false;
      while (i_ < n_ && IsDigit(s_[i_])) ++i_;
      is_float = true;
    }
    const char* first = s_ + start;
    const char* last = s_ + i_;
    token->offset = static_cast<uint32_t>(start);
    token->size = static_cast<uint32_t>(i_ - start);
    if (!is_float && (negative ? WholeNumber(first, last, &token->integer)
                               : WholeNumber(first, last, &token->unsigned_value))) {
      token->kind = negative ? JsonToken::Kind::kInteger : JsonToken::Kind::kUnsigned;
      return true;
    }
    double value;
    auto [end, ec] = std::from_chars(first, last, value);
    // Overflow is the parser's error and underflow its rounding: neither
    // is answered here.
    if (ec != std::errc() || end != last || !std::isfinite(value)) return false;
    token->kind = JsonToken::Kind::kFloat;
    token->number = value;
    return true;
  }

  const char* s_;
  size_t n_;
  size_t i_ = 0;
  std::vector<JsonToken>* tokens_;
  size_t base_;
};

void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

}  // namespace

bool JsonTape::Scan(std::string_view text) {
  Clear();
  if (text.size() >= JsonToken::kNoKey) return false;
  // About one token per 30 bytes in documents of records and text, so
  // that most tapes are allocated once.
  own_.reserve(std::min<size_t>(text.size() / 30 + 8, 1024));
  Scanner scanner(text, &own_);
  if (scanner.Document()) return true;
  own_.clear();
  return false;
}

bool JsonTape::ScanInto(std::vector<JsonToken>* pool, std::string_view text) {
  Clear();
  if (text.size() >= JsonToken::kNoKey) return false;
  const size_t first = pool->size();
  Scanner scanner(text, pool);
  if (!scanner.Document()) {
    pool->resize(first);
    return false;
  }
  pool_ = pool;
  first_ = first;
  size_ = pool->size() - first;
  return true;
}

std::string_view JsonTape::String(std::string_view text, const JsonToken& token, std::string* scratch) {
  std::string_view raw = text.substr(token.offset, token.size);
  if (!token.escaped) return raw;
  scratch->clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      scratch->push_back(raw[i]);
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b': scratch->push_back('\b'); break;
      case 'f': scratch->push_back('\f'); break;
      case 'n': scratch->push_back('\n'); break;
      case 'r': scratch->push_back('\r'); break;
      case 't': scratch->push_back('\t'); break;
      case 'u':
        // Scan let through only escapes of the Basic Multilingual Plane
        // outside the surrogates.
        AppendUtf8(static_cast<uint32_t>(Hex4(raw.data() + i + 1)), scratch);
        i += 4;
        break;
      default: scratch->push_back(e); break;  // " \ /
    }
  }
  return *scratch;
}

Json JsonTape::Scalar(std::string_view text, const JsonToken& token) {
  switch (token.kind) {
    case JsonToken::Kind::kString: {
      std::string scratch;
      return Json(std::string(String(text, token, &scratch)));
    }
    case JsonToken::Kind::kInteger: return Json(token.integer);
    case JsonToken::Kind::kUnsigned: return Json(token.unsigned_value);
    case JsonToken::Kind::kFloat: return Json(token.number);
    case JsonToken::Kind::kTrue: return Json(true);
    case JsonToken::Kind::kFalse: return Json(false);
    default: return Json();
  }
}

}  // namespace testbed::elasticsearch
