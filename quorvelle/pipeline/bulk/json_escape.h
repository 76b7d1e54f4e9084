// Internal to the JSON writer: strings (keys and values) as JSON strings.
//
// Contract:
//  - '"' and '\' are escaped with a backslash; line feed, carriage return
//    and tab as \n, \r, \t; other bytes below 0x20 and '<', '>', '&' as
//    \u00XX (lowercase hex); U+2028 and U+2029 as \u2028 and \u2029; every
//    byte that is not part of valid UTF-8 (overlong forms, surrogates, code
//    points past U+10FFFF, cut-off sequences) as \ufffd. All else is copied.
//  - The text is read a word at a time. `floor`, when given, is the start
//    of a buffer around the text (the BSON being written) from which on
//    every byte may be read, so that the last few bytes of a short string
//    can be read in one word too; without it only the text itself is read.
//  - Strings longer than 1 KiB are written in slices, so the room made
//    ahead in the sink stays small whatever their length.
//  - Cannot fail; thread-safe (no shared state).
#pragma once

#include <cstddef>

#include "quorvelle/pipeline/bulk/json_sink.h"

namespace quorvelle::json_internal {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// `"text"`, escaped.
void AppendString(Sink& sink, const char* data, size_t len, const void* floor = nullptr);

// `,"key":` (without the comma when `comma` is false), the key escaped.
void AppendKey(Sink& sink, const char* key, size_t len, bool comma, const void* floor = nullptr);

}  // namespace quorvelle::json_internal
