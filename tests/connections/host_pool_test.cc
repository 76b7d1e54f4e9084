#include "quorvelle/connections/host_pool.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using quorvelle::HostPool;
using namespace std::chrono_literals;

// A clock the test moves and a random source that plays back given draws
// (0 when the script is used up, which always explores).
struct Script {
  HostPool::Clock::time_point now = HostPool::Clock::time_point() + 1000h;
  std::deque<double> draws;
  HostPool Pool(std::vector<std::string> hosts) {
    return HostPool(
        std::move(hosts), [this] { return now; },
        [this] {
          if (draws.empty()) return 0.0;
          double d = draws.front();
          draws.pop_front();
          return d;
        });
  }
};

TEST(HostPoolTest, FailedHostIsRetriedAfterDoublingDelaysUpTo900Seconds) {
  Script s;
  HostPool pool = s.Pool({"a:1", "b:2"});
  ASSERT_EQ(pool.Choose(), 0u);
  pool.MarkFailed(0);
  auto failed_at = s.now;
  EXPECT_TRUE(pool.failed(0));
  EXPECT_EQ(pool.next_retry(0), failed_at + 30s);

  // Each retry that fails again waits twice as long, at most 900 s.
  auto due = failed_at + 30s;
  for (int delay : {60, 120, 240, 480, 900, 900}) {
    s.now = due - 1s;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.Choose(), 1u) << "before the retry time, delay " << delay;
    s.now = due;
    size_t chosen = pool.Choose();
    if (chosen == 1u) chosen = pool.Choose();  // round robin may stand on b first
    ASSERT_EQ(chosen, 0u) << "retry due, next delay " << delay;
    EXPECT_EQ(pool.retry_delay(0), std::chrono::seconds(delay));
    pool.MarkFailed(0);  // the retry fails too: the schedule set at take time stays
    EXPECT_EQ(pool.next_retry(0), due + std::chrono::seconds(delay));
    due += std::chrono::seconds(delay);
  }

  // An answer clears the mark and restarts the schedule at 30 s.
  s.now = due;
  while (pool.Choose() != 0u) {
  }
  pool.MarkAnswered(0, 5ms);
  EXPECT_FALSE(pool.failed(0));
  pool.MarkFailed(0);
  EXPECT_EQ(pool.next_retry(0), s.now + 30s);
}

TEST(HostPoolTest, WhenEveryHostIsSetAsideMarksClearAndTheFirstHostIsUsed) {
  Script s;
  HostPool pool = s.Pool({"a", "b", "c"});
  for (size_t i = 0; i < 3; ++i) pool.MarkFailed(i);
  s.now += 10s;
  EXPECT_EQ(pool.Choose(), 0u);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(pool.failed(i));
}

TEST(HostPoolTest, ExplorationDecaysToItsFloor) {
  Script s;
  HostPool pool = s.Pool({"a", "b"});
  EXPECT_DOUBLE_EQ(pool.epsilon(), 0.3);
  pool.Choose();
  EXPECT_DOUBLE_EQ(pool.epsilon(), 0.27);
  for (int i = 0; i < 100; ++i) pool.Choose();
  EXPECT_DOUBLE_EQ(pool.epsilon(), 0.01);
  // Exploring walks the hosts in round-robin order.
  std::vector<size_t> order;
  for (int i = 0; i < 4; ++i) order.push_back(pool.Choose());
  EXPECT_TRUE((order == std::vector<size_t>{0, 1, 0, 1}) || (order == std::vector<size_t>{1, 0, 1, 0}));
}

TEST(HostPoolTest, GreedyDrawIsProportionalToInverseResponseTime) {
  Script s;
  HostPool pool = s.Pool({"fast", "slow", "unknown"});
  pool.MarkAnswered(0, 10ms);
  pool.MarkAnswered(1, 30ms);
  // Weights 1/10 and 1/30: "fast" owns [0, 0.75) of the draw, "slow" the
  // rest; "unknown" has no times and takes no part. The first draw of each
  // pair (0.5) is above epsilon, so the pool exploits.
  struct Case {
    double draw;
    size_t host;
  } cases[] = {{0.0, 0}, {0.74, 0}, {0.76, 1}, {0.99, 1}};
  for (const auto& c : cases) {
    s.draws = {0.5, c.draw};
    EXPECT_EQ(pool.Choose(), c.host) << "draw " << c.draw;
  }
  // A host set aside takes no part until its retry time.
  pool.MarkFailed(0);
  s.draws = {0.5, 0.0};
  EXPECT_EQ(pool.Choose(), 1u);
}

TEST(HostPoolTest, SlotsWeighByAgeAndLeaveTheWindowAfterFiveMinutes) {
  Script s;
  HostPool pool = s.Pool({"a"});
  EXPECT_LT(pool.weighted_mean_ms(0), 0) << "nothing recorded yet";
  pool.MarkAnswered(0, 10ms);
  pool.MarkAnswered(0, 30ms);  // same slot: its mean is 20
  s.now += 60 * HostPool::kSlotLength;
  pool.MarkAnswered(0, 50ms);
  // The older slot is 60 slots old: weight 60/120 against 1 for the newest.
  EXPECT_NEAR(pool.weighted_mean_ms(0), (0.5 * 20 + 1.0 * 50) / 1.5, 1e-9);
  // 60 slots later the first slot has left the 120-slot window.
  s.now += 60 * HostPool::kSlotLength;
  EXPECT_NEAR(pool.weighted_mean_ms(0), 50, 1e-9);
  s.now += 120 * HostPool::kSlotLength;
  EXPECT_LT(pool.weighted_mean_ms(0), 0);
  // Less than a full slot length moves nothing.
  pool.MarkAnswered(0, 8ms);
  s.now += HostPool::kSlotLength - 1ms;
  EXPECT_NEAR(pool.weighted_mean_ms(0), 8, 1e-9);
}

}  // namespace
