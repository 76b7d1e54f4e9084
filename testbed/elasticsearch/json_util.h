// JSON helpers. nlohmann::json throws on bad input by default; everything
// here reports failure as a value so that malformed requests never unwind.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace testbed::elasticsearch {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses `text` as one JSON value. On failure returns false and sets *error
// to a message naming the position, in the manner of the real node's
// json_parse_exception.
bool ParseJson(std::string_view text, Json* out, std::string* error);
bool ParseJson(std::string_view text, OrderedJson* out, std::string* error);

// Compact text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
std::string Dump(const Json& value);
std::string Dump(const OrderedJson& value);
std::string DumpPretty(const OrderedJson& value);

// Appends `text` as a quoted JSON string to *out.
void AppendQuoted(std::string_view text, std::string* out);
std::string Quoted(std::string_view text);

// True when `text` is valid UTF-8.
bool IsValidUtf8(std::string_view text);

// A decimal integer with an optional minus sign, nothing else, in range.
bool ParseInt64(std::string_view text, int64_t* out);

// The kind of a value as the real node's parser names its tokens
// (VALUE_STRING, START_OBJECT, ...).
std::string TokenName(const Json& value);

}  // namespace testbed::elasticsearch
