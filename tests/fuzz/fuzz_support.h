// What every fuzz target shares: how a broken property stops the run, and
// how one input is cut into the pieces a target feeds its component.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"

namespace fuzz {

// A broken property: libFuzzer sees the abort and keeps the input. The
// detail is printed with its control bytes and NULs escaped, so that it
// shows what the component saw.
[[noreturn]] inline void Fault(const char* what, const std::string& detail) {
  std::string shown;
  for (unsigned char c : detail) {
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      shown += escaped;
    } else {
      shown.push_back(static_cast<char>(c));
    }
  }
  std::fprintf(stderr, "fuzz fault: %s: %s\n", what, shown.c_str());
  std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

inline bool ValidUtf8(std::string_view text) {
  while (!text.empty()) {
    common::utf8::Decoded d = common::utf8::Decode(text);
    if (!d.valid) return false;
    text.remove_prefix(d.width);
  }
  return true;
}

// The pieces of `text` between `separator` bytes (an empty text is one
// empty piece).
inline std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

}  // namespace fuzz
