#include "common/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace common {
namespace {

using std::chrono::milliseconds;

std::vector<long> Waits(Backoff& backoff, int failures) {
  std::vector<long> waits;
  for (int i = 0; i < failures; ++i) waits.push_back(static_cast<long>(backoff.Failed().count()));
  return waits;
}

TEST(Backoff, WaitsDoubleUpToTheMaximumAndStartOverAfterSuccess) {
  struct Case {
    long first, max;
    std::vector<long> waits;
  };
  for (const Case& c : std::vector<Case>{{1000, 30000, {1000, 2000, 4000, 8000, 16000, 30000, 30000}},
                                         {1000, 500, {1000, 1000, 1000}},  // a maximum below the first
                                         {0, 4, {1, 2, 4, 4}}}) {
    Backoff backoff{milliseconds(c.first), milliseconds(c.max)};
    EXPECT_EQ(Waits(backoff, static_cast<int>(c.waits.size())), c.waits) << c.first << " to " << c.max;
  }

  Backoff backoff{milliseconds(100), milliseconds(1000)};
  backoff.Failed();
  EXPECT_TRUE(backoff.FirstOfOutage());
  backoff.Failed();
  EXPECT_FALSE(backoff.FirstOfOutage());
  // Progress: the shortest wait again, within the same outage.
  backoff.Progressed();
  EXPECT_EQ(backoff.Failed(), milliseconds(100));
  EXPECT_EQ(backoff.attempt(), 3);
  EXPECT_FALSE(backoff.FirstOfOutage());
  // Success: the next failure opens a new outage.
  backoff.Succeeded();
  EXPECT_EQ(backoff.Failed(), milliseconds(100));
  EXPECT_TRUE(backoff.FirstOfOutage());
}

TEST(Backoff, AgainLineIsOneShortLine) {
  Backoff backoff{milliseconds(1000), milliseconds(30000)};
  backoff.Failed();
  backoff.Failed();
  EXPECT_EQ(backoff.AgainLine("Reading the oplog", "connection refused\nby peer"),
            "Reading the oplog failed again (attempt 2), next attempt in 2000 ms: connection refused by peer");
  // Cut at 160 bytes, never inside a UTF-8 sequence.
  const std::string long_error = std::string(159, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(ShortText(long_error), std::string(159, 'x') + "...");
  EXPECT_EQ(ShortText(std::string(160, 'y')), std::string(160, 'y'));
}

}  // namespace
}  // namespace common
