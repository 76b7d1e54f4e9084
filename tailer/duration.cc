/*
 * Turns a duration text into signed 64-bit nanoseconds. ParseDuration strips the sign, then loops
 * over number-and-unit parts, using helpers that consume digits from the front of the same string
 * view, and adds the parts up as an unsigned magnitude. The sign is applied last, once the whole
 * sum is known.
 */
#include "tailer/duration.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace tailer {
namespace {

// 2^63 is the magnitude of the lowest int64_t; a positive result must stay at least one below it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t UnitNanos(std::string_view unit) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000 * 1000},
      {"s", 1000 * 1000 * 1000},
      {"m", uint64_t{60} * 1000 * 1000 * 1000},
      {"h", uint64_t{3600} * 1000 * 1000 * 1000},
  };
  for (const auto& [name, nanos] : kUnits)
    if (name == unit) return nanos;
  return 0;
}

// Consumes leading digits into *value; false on overflow.
bool LeadingInt(std::string_view& s, uint64_t* value) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Checked before multiplying, so x * 10 plus a digit cannot wrap uint64_t.
    if (x > (kMaxMagnitude - 1) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  *value = x;
  return true;
}

// Consumes leading digits as a fraction: *value / *scale. Digits beyond what
// 63 bits can hold are consumed and ignored, since they cannot change the
// result at nanosecond resolution.
void LeadingFraction(std::string_view& s, uint64_t* value, double* scale) {
  uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows only with the digits kept, so value / scale stays right: "25" gives 25 and 100.
    sc *= 10;
  }
  s.remove_prefix(i);
  *value = x;
  *scale = sc;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;

    size_t before = s.size();
    uint64_t whole = 0;
    if (!LeadingInt(s, &whole)) return std::nullopt;
    bool has_whole = s.size() != before;

    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, &fraction, &scale);
      has_fraction = s.size() != before;
    }
    // Either side of the dot may be missing, as in "1.s" or ".5s", but not both.
    if (!has_whole && !has_fraction) return std::nullopt;

    // The unit runs up to the next digit or dot, so "1h30m" yields "h" first and leaves "30m".
    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return std::nullopt;  // a number without its unit
    uint64_t unit = UnitNanos(s.substr(0, unit_len));
    s.remove_prefix(unit_len);
    if (unit == 0) return std::nullopt;

    // Dividing the limit avoids the overflow that whole * unit could hit.
    if (whole > kMaxMagnitude / unit) return std::nullopt;
    uint64_t part = whole * unit;
    if (fraction > 0) {
      // For "1.5s", 5 * (1e9 / 10) adds 500000000; the cast drops anything below a nanosecond.
      part += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (part > kMaxMagnitude) return std::nullopt;
    }
    total += part;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  if (negative) {
    // This magnitude has no positive int64_t, so it cannot be cast first and then negated.
    if (total == kMaxMagnitude) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace tailer
