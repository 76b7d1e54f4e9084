#include "quorvelle/pipeline/bulk/json_scalars.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iterator>

#include "common/base64.h"
#include "quorvelle/pipeline/bulk/json_escape.h"
#include "quorvelle/pipeline/bulk/local_time.h"

namespace quorvelle::json_internal {

namespace {

constexpr double kPow10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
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

void AppendDigits(unsigned v, int width, char* at) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// The zero instant, 0001-01-01T00:00:00 UTC, as milliseconds after 1970.
// It is written as "0001-01-01T00:00:00Z" in every zone, never in local
// time.
constexpr int64_t kZeroTimeMillis = -62135596800000;

void AppendBase64(Sink& sink, const uint8_t* p, size_t len) {
  char* w = sink.Reserve(common::Base64EncodedSize(len) + 2);
  *w++ = '"';
  w = common::Base64EncodeTo(p, len, w);
  *w++ = '"';
  sink.SetCursor(w);
}

}  // namespace

void AppendInt(Sink& sink, int64_t v) {
  char* w = sink.Reserve(24);
  sink.SetCursor(std::to_chars(w, w + 24, v).ptr);
}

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
  LocalTime local;
  if (!ToLocalTime(seconds, &local)) return false;
  long offset = local.offset;
  // RFC 3339 offsets have no seconds; a zone whose offset has them (local
  // mean time before standard zones) is written in UTC to keep the instant.
  if (offset % 60 != 0) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return false;
    local = FromBrokenDown(tm);
    offset = 0;
  }
  const int64_t year = local.year;
  if (year < 0 || year > 9999) return false;

  char* w = sink.Reserve(40);
  std::memcpy(w, "\"0000-00-00T00:00:00", 20);
  AppendDigits(static_cast<unsigned>(year), 4, w + 1);
  AppendDigits(static_cast<unsigned>(local.month), 2, w + 6);
  AppendDigits(static_cast<unsigned>(local.day), 2, w + 9);
  AppendDigits(static_cast<unsigned>(local.hour), 2, w + 12);
  AppendDigits(static_cast<unsigned>(local.minute), 2, w + 15);
  AppendDigits(static_cast<unsigned>(local.second), 2, w + 18);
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

namespace {

// The text libbson gives a decimal whose significand fits 64 bits and whose
// value reads without an exponent (an exponent of 0 or below, an adjusted
// exponent of -6 or above): nearly every stored amount. Written here from
// the digits, since libbson's general conversion divides a 113-bit
// significand and measures its result; false leaves the others to it.
bool PlainDecimal128(const bson_decimal128_t& dec, char* out, size_t* len) {
  const auto high = static_cast<uint32_t>(dec.high >> 32);
  // Infinity, NaN and the form with an implied high significand bit.
  if (((high >> 26) & 0x18) == 0x18) return false;
  if ((high & 0x1ffff) != 0 || static_cast<uint32_t>(dec.high) != 0) return false;
  const int exponent = static_cast<int>((high >> 17) & 0x3fff) - 6176;
  char digits[20];
  const int count = static_cast<int>(std::to_chars(digits, digits + sizeof digits, dec.low).ptr - digits);
  if (exponent > 0 || count - 1 + exponent < -6) return false;
  char* p = out;
  if (static_cast<int32_t>(high) < 0) *p++ = '-';
  const int radix = count + exponent;  // the digits before the point
  if (radix > 0) {
    std::memcpy(p, digits, static_cast<size_t>(radix));
    p += radix;
  } else {
    *p++ = '0';
  }
  if (exponent < 0) {
    *p++ = '.';
    for (int i = radix; i < 0; ++i) *p++ = '0';
    const int from = std::max(radix, 0);
    std::memcpy(p, digits + from, static_cast<size_t>(count - from));
    p += count - from;
  }
  *len = static_cast<size_t>(p - out);
  return true;
}

}  // namespace

void AppendDecimal128(Sink& sink, const bson_decimal128_t& dec) {
  char buf[BSON_DECIMAL128_STRING];
  size_t len;
  if (!PlainDecimal128(dec, buf, &len)) {
    bson_decimal128_to_string(&dec, buf);
    len = std::strlen(buf);
  }
  AppendString(sink, buf, len);
}

}  // namespace quorvelle::json_internal
