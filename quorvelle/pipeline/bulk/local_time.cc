/*
 * Turns an instant into local date and time by adding an offset remembered per thread and
 * splitting the sum with calendar arithmetic. Learn decides, when a span enters a thread's memo,
 * whether that arithmetic may stand in for localtime_r; where it may not, each call goes to the
 * library. The threads share only an atomic generation count, and raising it makes each of them
 * drop its spans before it next consults them.
 */
#include "quorvelle/pipeline/bulk/local_time.h"

#include <array>
#include <atomic>
#include <limits>

namespace quorvelle::json_internal {

namespace {

constexpr int64_t kSpanSeconds = 900;
constexpr size_t kSpans = 16;
constexpr int64_t kDaySeconds = 86400;

std::atomic<uint64_t> zone_generation{0};

struct Span {
  // No index that ToLocalTime computes reaches this minimum, so an empty slot never matches.
  int64_t index = std::numeric_limits<int64_t>::min();
  long offset = 0;
  bool plain = false;  // false: ask the C library for every second of it
};

struct Memo {
  uint64_t generation = std::numeric_limits<uint64_t>::max();
  std::array<Span, kSpans> spans;
};

thread_local Memo memo;

// Rounds down, not toward zero: second -1 belongs to span -1 and day -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The proleptic Gregorian date of a day count from 1970-01-01.
void CivilFromDays(int64_t days, LocalTime* out) {
  // Counts from 0000-03-01, so a leap day ends its year. Day 0 gives era 4, yoe 369, doy 306 and
  // mp 10: January 1, with the year raised to 1970.
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  out->year = yoe + era * 400 + (month <= 2);
  out->month = static_cast<int>(month);
  out->day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
}

void FromOffset(int64_t seconds, long offset, LocalTime* out) {
  const int64_t local = seconds + offset;
  const int64_t days = FloorDiv(local, kDaySeconds);
  const int64_t rest = local - days * kDaySeconds;
  CivilFromDays(days, out);
  out->hour = static_cast<int>(rest / 3600);
  out->minute = static_cast<int>(rest / 60 % 60);
  out->second = static_cast<int>(rest % 60);
  out->offset = offset;
}

bool FromLibrary(int64_t seconds, LocalTime* out) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return false;
  *out = FromBrokenDown(tm);
  return true;
}

// Whether plain arithmetic from one offset gives every second of the span.
Span Learn(int64_t index) {
  Span span;
  span.index = index;
  const int64_t first = index * kSpanSeconds, last = first + kSpanSeconds - 1;
  LocalTime at_first, at_last, computed;
  // Both ends must be what the first one's offset gives, offset included.
  if (!FromLibrary(first, &at_first) || !FromLibrary(last, &at_last)) return span;
  FromOffset(first, at_first.offset, &computed);
  if (computed != at_first) return span;
  FromOffset(last, at_first.offset, &computed);
  if (computed != at_last) return span;
  span.offset = at_first.offset;
  span.plain = true;
  return span;
}

}  // namespace

LocalTime FromBrokenDown(const struct tm& tm) {
  LocalTime out;
  out.year = static_cast<int64_t>(tm.tm_year) + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.offset = tm.tm_gmtoff;
  return out;
}

bool ToLocalTime(int64_t seconds, LocalTime* out) {
  // Instants whose spans' bounds would overflow are left to the library.
  constexpr int64_t kReach = std::numeric_limits<int64_t>::max() / 2;
  if (seconds > kReach || seconds < -kReach) return FromLibrary(seconds, out);
  const uint64_t generation = zone_generation.load(std::memory_order_acquire);
  if (memo.generation != generation) {
    memo = Memo{};
    memo.generation = generation;
  }
  const int64_t index = FloorDiv(seconds, kSpanSeconds);
  // The unsigned cast keeps the slot within 0 to 15 for negative indexes too: -1 takes slot 15.
  // Spans 16 apart (four hours) evict each other.
  Span& span = memo.spans[static_cast<uint64_t>(index) % kSpans];
  // A span that is not plain is kept as well, which saves repeating Learn's two library calls.
  if (span.index != index) span = Learn(index);
  if (!span.plain) return FromLibrary(seconds, out);
  FromOffset(seconds, span.offset, out);
  return true;
}

// Clears nothing itself, since a thread can reach only its own memo.
void ForgetTimeZone() { zone_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace quorvelle::json_internal
