#include "common/ring_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>

namespace {

using common::RingQueue;

// Pushes and pops in a random mix, so the ring wraps and grows with its
// oldest value in every position, against a deque doing the same.
TEST(RingQueueTest, KeepsOrderThroughWrapsAndGrowth) {
  RingQueue<std::string> ring;
  std::deque<std::string> model;
  std::minstd_rand rng(7);
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    // Pushes a little more often than it pops, so the queue reaches a few
    // hundred values and grows several times over while wrapped.
    if (model.empty() || rng() % 100 < 52) {
      // Long enough not to fit a short string's own buffer.
      std::string value = "value number " + std::to_string(next++) + " of the ring queue test";
      model.push_back(value);
      ring.push_back(std::move(value));
    } else {
      ASSERT_EQ(ring.front(), model.front()) << "step " << step;
      ring.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(ring.size(), model.size());
  }
  while (!model.empty()) {
    ASSERT_EQ(ring.front(), model.front());
    ring.pop_front();
    model.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

// Values still queued when the ring goes are destroyed with it, once; a
// move-only type passes through.
TEST(RingQueueTest, DestroysWhatItStillHolds) {
  auto counted = std::make_shared<int>(0);
  {
    RingQueue<std::shared_ptr<int>> ring;
    for (int i = 0; i < 5; ++i) ring.push_back(std::shared_ptr<int>(counted));
    ring.pop_front();
    for (int i = 0; i < 20; ++i) ring.push_back(std::shared_ptr<int>(counted));
    EXPECT_EQ(counted.use_count(), 25);
    RingQueue<std::unique_ptr<int>> moved;
    moved.push_back(std::make_unique<int>(3));
    EXPECT_EQ(*moved.front(), 3);
  }
  EXPECT_EQ(counted.use_count(), 1);
}

}  // namespace
