#include "quorvelle/pipeline/bulk/local_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>
#include <thread>

#include "tests/json_writer/scoped_time_zone.h"

namespace quorvelle::json_internal {
namespace {

std::string Describe(bool ok, const LocalTime& t) {
  if (!ok) return "failed";
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
         std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) + " " +
         std::to_string(t.offset);
}

std::string FromLibrary(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  const bool ok = localtime_r(&t, &tm) != nullptr;
  return Describe(ok, ok ? FromBrokenDown(tm) : LocalTime{});
}

std::string Remembered(int64_t seconds) {
  LocalTime out;
  const bool ok = ToLocalTime(seconds, &out);
  return Describe(ok, out);
}

// Every second around a zone's transitions, and instants spread over
// thirty centuries, read twice (the second time from what the first
// taught), must equal the C library's answer.
TEST(LocalTime, EqualsTheLibraryAcrossTransitionsAndZones) {
  const struct {
    const char* tz;
    int64_t transition;  // an instant of a change of offset, UTC
  } zones[] = {
      {"UTC0", 0},
      {"America/New_York", 1615705200},     // 2021-03-14 07:00Z, clocks forward
      {"America/New_York", 1636264800},     // 2021-11-07 06:00Z, clocks back
      {"Australia/Lord_Howe", 1617465600},  // half-hour change, 2021-04-03 15:00Z
      {"Asia/Kathmandu", 504901800},        // +05:30 to +05:45, 1986
      {"Europe/Amsterdam", -1025745572},    // offsets with seconds until 1937
      {"EST5EDT,M3.2.0,M11.1.0", 1615705200},
      {"<+01>-1", 0},
  };
  std::mt19937_64 random(7);
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.tz);
    ScopedTimeZone scoped(zone.tz);
    for (int pass = 0; pass < 2; ++pass) {
      for (int64_t s = zone.transition - 3600; s <= zone.transition + 3600; ++s)
        ASSERT_EQ(Remembered(s), FromLibrary(s)) << s;
      for (int i = 0; i < 5000; ++i) {
        const int64_t s = static_cast<int64_t>(random() % 190000000000ull) - 95000000000;
        ASSERT_EQ(Remembered(s), FromLibrary(s)) << s;
      }
    }
    for (int64_t s : {INT64_MIN, INT64_MIN / 2 - 1, INT64_MAX / 2 + 1, INT64_MAX, int64_t{-62135596800}})
      EXPECT_EQ(Remembered(s), FromLibrary(s)) << s;
  }
}

// A zone changed while running is seen by every thread, also one that had
// learnt the old zone's offsets.
TEST(LocalTime, AChangedZoneIsLearntAgainByEveryThread) {
  constexpr int64_t kNoon = 1700000000;
  std::string before, after;
  {
    ScopedTimeZone first("UTC0");
    std::thread([&] { before = Remembered(kNoon); }).join();
    EXPECT_EQ(before, FromLibrary(kNoon));
    EXPECT_EQ(Remembered(kNoon), FromLibrary(kNoon));
    ScopedTimeZone second("<+03>-3");
    EXPECT_EQ(Remembered(kNoon), FromLibrary(kNoon));
    std::thread([&] { after = Remembered(kNoon); }).join();
  }
  EXPECT_NE(before, after);
  EXPECT_NE(after.find(" 10800"), std::string::npos) << after;
}

}  // namespace
}  // namespace quorvelle::json_internal
