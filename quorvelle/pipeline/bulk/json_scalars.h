// Internal to the JSON writer: the values that are not strings, documents
// or arrays, each as its JSON text.
//
// Contract:
//  - Integers with all their digits. Doubles in the shortest form that
//    reads back to the same value, in exponent form (two exponent digits
//    at least) when the decimal exponent is below -4 or at least 6.
//  - Dates as RFC 3339 strings in the process's local zone ("Z" at offset
//    0; in UTC too when the zone's offset is not whole minutes, so that
//    the instant stays exact), the second's fraction trimmed of trailing
//    zeros. The zero instant is written as "0001-01-01T00:00:00Z".
//  - ObjectIds as 24 lowercase hex digits; binaries of subtype 0 and 2 as
//    padded base64, others as {"Kind":n,"Data":base64}; decimal128 as a
//    string of its exact decimal text; min and max key as the smallest and
//    largest 64-bit integer.
//  - AppendDouble refuses NaN and the infinities and AppendDate a local
//    year outside 0 to 9999: they answer false and write nothing, and the
//    writer words the error. The rest cannot fail.
//  - Thread-safe: no shared state besides the C library's time zone data
//    and each thread's memory of the zone's offsets (local_time.h).
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>

#include "quorvelle/pipeline/bulk/json_sink.h"

namespace quorvelle::json_internal {

void AppendInt(Sink& sink, int64_t v);

bool AppendDouble(Sink& sink, double v);
// "NaN", "+Inf" or "-Inf": the value AppendDouble refused, for the error.
const char* NonFiniteName(double v);

// `millis` after 1970 in UTC.
bool AppendDate(Sink& sink, int64_t millis);

// The 12 bytes at `bytes`.
void AppendObjectIdHex(Sink& sink, const uint8_t* bytes);

void AppendBinary(Sink& sink, uint8_t subtype, const uint8_t* p, size_t len);

void AppendDecimal128(Sink& sink, const bson_decimal128_t& dec);

inline constexpr char kMinKeyJson[] = "-9223372036854775808";
inline constexpr char kMaxKeyJson[] = "9223372036854775807";

}  // namespace quorvelle::json_internal
