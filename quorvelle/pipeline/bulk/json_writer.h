// The JSON form of a document, as Elasticsearch receives it in bulk and
// ingest requests. Its pieces are internal headers beside this one:
// json_sink.h (the output buffer), json_escape.h (strings), json_scalars.h
// (numbers, dates, binaries and the other single values) and raw_bson.h
// (the BSON reader); the writer itself and the key order are here.
//
// Contract:
//  - One JSON object on one line with no blanks. Keys are written in
//    ascending byte order at every level; a key a BSON document holds twice
//    is written once, with the later value.
//  - Strings (keys and values) escape '"' and '\' with a backslash; line
//    feed, carriage return and tab as \n, \r, \t; other bytes below 0x20 and
//    '<', '>', '&' as \u00XX (lowercase hex); U+2028 and U+2029 as \u2028 and
//    \u2029; every byte that is not part of valid UTF-8 as \ufffd.
//  - Values: doubles in the shortest form that reads back to the same value,
//    in exponent form (two exponent digits at least) when the decimal
//    exponent is below -4 or at least 6; integers with all digits; strings
//    and symbols as strings; ObjectIds as 24 lowercase hex digits; dates as
//    RFC 3339 strings in the process's local zone ("Z" at offset 0; in UTC
//    too when the zone's offset is not whole minutes, so the instant stays
//    exact), with the second's fraction trimmed of trailing zeros, and the
//    date -62135596800000 ms as 0001-01-01T00:00:00Z; timestamps as their
//    signed 64-bit value; binaries of subtype 0 and 2 as padded base64,
//    others as {"Kind":n,"Data":base64}; regular expressions as
//    {"Pattern":..,"Options":..}; DB pointers as {"Namespace":..,"Id":hex};
//    code as {"Code":..,"Scope":null} or with the scope as an object;
//    undefined and opaque script values as {}; min and max key as the
//    smallest and largest 64-bit integer; decimal128 as a string of its
//    exact decimal text.
//  - A double that is NaN or infinite, a date whose local year lies outside
//    0 to 9999, corrupt BSON and nesting deeper than common::kMaxNestingDepth
//    cannot be written: the functions return an error text that names the
//    member (its dotted path) and the value, and leave `out` as it was.
//  - The functions append to `out` and allocate nothing else on the way,
//    unless the members of the levels on one path down number more than
//    512 in all (they are sorted in a buffer on the stack until then).
//  - Thread-safe: no shared state besides the C library's time zone data.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/document.h"
#include "common/status.h"

namespace quorvelle {

// Straight from BSON, without building a tree.
common::Status AppendDocumentJson(const bson_t* doc, std::string* out);
// The same from the bytes of one BSON document.
common::Status AppendDocumentJson(const uint8_t* data, size_t len, std::string* out);
common::Status AppendDocumentJson(const common::Document& doc, std::string* out);

// The same from BSON, leaving out the top-level keys Elasticsearch reserves
// for its metadata ("_id", "_type", "_index", "_score", "_source"); nested
// ones stay. Saves the copy that removing them from the document would cost.
common::Status AppendDocumentJsonWithoutReservedKeys(const bson_t* doc, std::string* out);

// Whether `key` is one of those reserved top-level keys.
bool IsReservedTopLevelKey(std::string_view key);

// `text` as a JSON string, quotation marks included, escaped as above.
void AppendJsonString(std::string_view text, std::string* out);

}  // namespace quorvelle
