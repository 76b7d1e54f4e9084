#include "testbed/elasticsearch/json_scan.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace testbed::elasticsearch {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The letter after a backslash of a two-byte escape.
bool IsShortEscape(char c) {
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    default: return false;
  }
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape, or -1.
int32_t Hex4(const char* p) {
  int32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    int d = HexDigit(p[k]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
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

  // Moves i_ over string bytes that need no look of their own, up to the
  // first that may (or near the end of the text).
  void SkipPlain() {
    // On a local: stores to the member would go out every step, since the
    // compiler cannot tell them from the tape's writes.
    size_t i = i_;
#if defined(__SSE2__)
    // Sixteen at a time, straight to the first one that matters: text
    // bodies carry escapes every few words.
    while (i + 16 <= n_) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_ + i));
      // Signed, bytes from 0x80 are negative: below 0x20 takes them too.
      __m128i special = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
      int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        i_ = i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        return;
      }
      i += 16;
    }
#endif
    while (i + 8 <= n_) {
      uint64_t v;
      std::memcpy(&v, s_ + i, 8);
      if (AnyNotPlain(v)) break;
      i += 8;
    }
    i_ = i;
  }

  // At the opening quote; leaves i_ past the closing one.
  bool String(uint32_t* offset, uint32_t* size, bool* escaped) {
    const size_t start = ++i_;
    const auto* u = reinterpret_cast<const unsigned char*>(s_);
    for (;;) {
      SkipPlain();
      if (i_ >= n_) return false;
      unsigned char c = u[i_];
      if (c == '"') break;
      if (c == '\\') {
        *escaped = true;
        if (i_ + 1 >= n_) return false;
        char e = s_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > n_) return false;
          int32_t code = Hex4(s_ + i_ + 2);
          // Surrogate pairs are left to the full parser.
          if (code < 0 || (code >= 0xD800 && code <= 0xDFFF)) return false;
          i_ += 6;
        } else if (IsShortEscape(e)) {
          i_ += 2;
        } else {
          return false;
        }
      } else if (c < 0x20) {
        return false;
      } else if (c >= 0x80) {
        size_t len = Utf8Length(u + i_, n_ - i_);
        if (len == 0) return false;
        i_ += len;
      } else {
        ++i_;
      }
    }
    *offset = static_cast<uint32_t>(start);
    *size = static_cast<uint32_t>(i_ - start);
    ++i_;
    return true;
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
