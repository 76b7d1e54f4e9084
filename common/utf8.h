// Minimal UTF-8 reading and writing for the places that look at text one
// character at a time: flag-value quoting, configuration key matching and
// index-name lower-casing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common::utf8 {

// The code point at the start of `text` and the bytes it takes. An invalid
// or truncated sequence, an overlong form, a surrogate or a value above
// U+10FFFF reads as one byte with `valid` false, so a caller can pass the
// byte through unchanged.
struct Decoded {
  char32_t code_point;
  size_t width;
  bool valid;
};

inline Decoded Decode(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  size_t width;
  char32_t cp;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {lead, 1, false};
  }
  if (text.size() < width) return {lead, 1, false};
  for (size_t i = 1; i < width; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {lead, 1, false};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {lead, 1, false};
  return {cp, width, true};
}

inline void Append(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The longest start of `text` of at most `cap` bytes that splits no UTF-8
// sequence: a cut never lands before a continuation byte.
inline std::string_view CutAt(std::string_view text, size_t cap) {
  if (text.size() <= cap) return text;
  size_t cut = cap;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The Unicode 14.0 simple lower-case mapping of one code point (the full
// table; U+0130 "İ" becomes "i"); code points without one map to themselves.
char32_t SimpleLower(char32_t cp);

}  // namespace common::utf8
