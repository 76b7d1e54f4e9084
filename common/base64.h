// Base64 (RFC 4648) for every part of the project that sends or reads it:
// binary values in JSON, GridFS file content, SCRAM messages, and the
// stand-ins' ids and request bodies.
//
// Contract:
//  - Encoding writes one line with no breaks, in the standard alphabet
//    ('+', '/') or the URL and file name one ('-', '_'), padded with '=' to
//    whole groups of four unless asked not to be. It cannot fail.
//  - Base64EncodeTo writes at a cursor the caller has made room at (exactly
//    Base64EncodedSize bytes) and returns the end; it allocates nothing, so
//    writers with a raw output buffer use it on their hot path. The other
//    encoders append to or return a std::string.
//  - Decoding reads the standard alphabet under the rules the caller names
//    (how padding is taken, whether line breaks are skipped). Text that
//    breaks them is an error whose message names the offending character
//    and its offset; the offset is also given to a caller that asks, so it
//    can word the error its own way.
//  - No state: any thread may call any function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.h"

namespace common {

enum class Base64Alphabet {
  kStandard,  // RFC 4648 section 4: '+' and '/'
  kUrl,       // RFC 4648 section 5: '-' and '_'
};

struct Base64Format {
  Base64Alphabet alphabet = Base64Alphabet::kStandard;
  bool padded = true;
};

// The length of the text for `len` bytes.
constexpr size_t Base64EncodedSize(size_t len, Base64Format format = {}) {
  return format.padded ? (len + 2) / 3 * 4 : len / 3 * 4 + (len % 3 == 0 ? 0 : len % 3 + 1);
}

// Writes the text for [data, data + len) at `out` and returns its end.
char* Base64EncodeTo(const uint8_t* data, size_t len, char* out, Base64Format format = {});

void AppendBase64(const uint8_t* data, size_t len, std::string* out, Base64Format format = {});
std::string Base64Encode(std::string_view bytes, Base64Format format = {});

// How strictly decoding takes the end of the text.
enum class Base64Padding {
  // Whole groups of four only, '=' filling the last one (at most two).
  kRequired,
  // The last group may be short, with or without its '=': at most two '=',
  // and the characters, padding included, must not leave one alone in the
  // last group of four.
  kOptional,
  // Any run of '=' ends the text, and the bits of a short last group that
  // make no whole byte are dropped.
  kLoose,
};

struct Base64DecodeRules {
  Base64Padding padding = Base64Padding::kRequired;
  // CR and LF anywhere are skipped (MIME line breaks).
  bool skip_line_breaks = false;
};

// The bytes of `text`. On an error, *stop (when given) is the offset of
// the first character that breaks the rules, or text.size() when the text
// ends where it must not.
Result<std::string> Base64Decode(std::string_view text, Base64DecodeRules rules = {}, size_t* stop = nullptr);

}  // namespace common
