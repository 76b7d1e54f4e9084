/*
 * Table-driven checks that duration texts become exact nanosecond counts, and that malformed or
 * out-of-range ones give no value. A text is an optional sign and then number-and-unit pairs that
 * add up, so "1m30s" is 60 + 30 = 90 seconds. Zero is the one number accepted without a unit.
 */
#include "tailer/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace tailer {
namespace {

using std::chrono::nanoseconds;
// The int64_t type keeps products such as 3600 * kSecond from overflowing int.
constexpr int64_t kSecond = 1000 * 1000 * 1000;

TEST(ParseDurationTest, ValidTexts) {
  const std::pair<const char*, int64_t> cases[] = {
      {"100s", 100 * kSecond},
      {"0", 0},
      {"-0", 0},
      {"+5s", 5 * kSecond},
      {"1m30s", 90 * kSecond},
      {"1h", 3600 * kSecond},
      {"1.5s", kSecond + kSecond / 2},
      {".5s", kSecond / 2},
      {"1.s", kSecond},
      {"250ms", kSecond / 4},
      {"10us", 10000},
      {"10\xC2\xB5s", 10000},
      {"10\xCE\xBCs", 10000},
      {"7ns", 7},
      {"-1s", -kSecond},
      {"-1.5h", -(3 * 1800 * kSecond)},
      {"2h45m0.5s", (2 * 3600 + 45 * 60) * kSecond + kSecond / 2},
      {"0s", 0},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"0.000000001s", 1},
      {"1.0000000000000000000001s", kSecond},  // fraction digits past nanoseconds are ignored
  };
  for (const auto& [text, nanos] : cases) {
    std::optional<nanoseconds> parsed = ParseDuration(text);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->count(), nanos) << text;
  }
}

TEST(ParseDurationTest, InvalidTexts) {
  // The range limit applies to nanoseconds: 3000000h is about 1.08e19 ns, above the int64 maximum
  // of about 9.22e18.
  const char* cases[] = {
      "",
      "10",
      "-",
      "+",
      "s",
      ".",
      ".s",
      "1.5",
      "1x",
      "1 s",
      " 1s",
      "1s ",
      "1S",
      "1sec",
      "1m2",
      "--1s",
      "1e3s",
      "0x10s",
      "9223372036854775808ns",
      "10000000000000000000h",
      "3000000h",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseDuration(text).has_value()) << "'" << text << "'";
}

}  // namespace
}  // namespace tailer
