// Internal to the JSON writer: the local civil time of an instant, as
// localtime_r gives it, without the C library's time-zone lock on every
// call. Every encoder writes dates, and that one lock, taken by all of them
// for each date, costs more than the conversion itself.
//
// Contract:
//  - ToLocalTime(s) answers exactly what localtime_r answers for s (the
//    same fields, tm_gmtoff as `offset`), and false where it fails.
//  - Each thread remembers the zone's offset for the 15-minute spans it
//    has met (16 of them): a span is remembered only when its first and
//    last seconds have the same offset and plain arithmetic from that
//    offset gives both of them exactly (zones with leap seconds never are),
//    so no zone transition can fall inside it. Everything else asks the C
//    library each time.
//  - The zone is read once, as localtime_r reads it; a process that changes
//    it (setenv("TZ") and tzset()) calls ForgetTimeZone afterwards, and
//    every thread's next call learns the new one.
#pragma once

#include <time.h>

#include <cstdint>

namespace quorvelle::json_internal {

struct LocalTime {
  int64_t year = 0;  // e.g. 2024
  int month = 0;     // 1-12
  int day = 0;       // 1-31
  int hour = 0, minute = 0, second = 0;
  long offset = 0;  // seconds east of UTC

  bool operator==(const LocalTime&) const = default;
};

bool ToLocalTime(int64_t seconds, LocalTime* out);

// The fields of a broken-down time as the C library fills them.
LocalTime FromBrokenDown(const struct tm& tm);

void ForgetTimeZone();

}  // namespace quorvelle::json_internal
