/*
 * Exercises a one-value handoff between threads: a post blocks while an earlier value is untaken,
 * a take empties the slot, and closing it releases whichever side is waiting. The threads share
 * the slot, plus a flag in one test, and each helper is joined before the slot goes out of scope.
 */
#include "tailer/control_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tailer {
namespace {

using namespace std::chrono_literals;

TEST(ControlSlotTest, PostWaitsUntilTheEarlierValueIsTaken) {
  ControlSlot<int> slot;
  ASSERT_TRUE(slot.Post(1));
  std::atomic<bool> second_posted{false};
  std::thread poster([&] {
    EXPECT_TRUE(slot.Post(2));
    second_posted = true;
  });
  std::this_thread::sleep_for(50ms);
  // The flag is set only after Post(2) returns, so a slow thread start cannot fail this check.
  EXPECT_FALSE(second_posted);
  EXPECT_EQ(slot.TryTake(), 1);
  poster.join();
  EXPECT_TRUE(second_posted);
  EXPECT_EQ(slot.WaitTake(), 2);
  EXPECT_FALSE(slot.TryTake());
}

// Once the reader is gone, a post into a full slot must return rather than
// wait for ever in the caller's thread.
TEST(ControlSlotTest, CloseReleasesAWaitingPostAndRefusesLaterOnes) {
  ControlSlot<int> slot;
  ASSERT_TRUE(slot.Post(1));
  std::thread poster([&] { EXPECT_FALSE(slot.Post(2)); });
  std::this_thread::sleep_for(20ms);
  slot.Close();
  poster.join();
  EXPECT_FALSE(slot.Post(3));
  // Value 1 was never taken, yet a closed slot no longer hands it out.
  EXPECT_FALSE(slot.TryTake());
}

TEST(ControlSlotTest, CloseReleasesAWaitingReader) {
  ControlSlot<bool> slot;
  std::thread reader([&] { EXPECT_FALSE(slot.WaitTake()); });
  std::this_thread::sleep_for(20ms);
  slot.Close();
  reader.join();
}

TEST(ControlSlotTest, ReaderWokenByPost) {
  ControlSlot<long> slot;
  std::thread reader([&] { EXPECT_EQ(slot.WaitTake(), 99); });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(slot.Post(99));
  reader.join();
}

}  // namespace
}  // namespace tailer
