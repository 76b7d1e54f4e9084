#include "quorvelle/driver/dispatch_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quorvelle::DispatchGate;

TEST(DispatchGateTest, CloseWaitsForTheRunHeldAndNoRunBeginsAfterIt) {
  DispatchGate gate;
  ASSERT_TRUE(gate.Enter());
  EXPECT_FALSE(gate.Close(50ms));  // still held: the shutdown goes on without it
  EXPECT_TRUE(gate.Closed());
  std::thread leaver([&] {
    std::this_thread::sleep_for(50ms);
    gate.Leave();
  });
  EXPECT_TRUE(gate.Close(5s));
  leaver.join();
  EXPECT_FALSE(gate.Enter());
  gate.Taken(7);
  EXPECT_EQ(gate.LastTaken(), 7);
}

// The loop enters and leaves without a lock: however Close falls among
// its steps, once Close answers true nothing is inside and nothing gets in.
TEST(DispatchGateTest, ARaceOfRunsAndCloseNeverLeavesARunInsideAClosedGate) {
  for (int round = 0; round < 200; ++round) {
    DispatchGate gate;
    std::atomic<int> inside{0};
    std::atomic<bool> entered_after_close{false}, closed{false};
    std::thread loop([&] {
      while (!closed.load()) {
        if (!gate.Enter()) continue;
        if (closed.load()) entered_after_close = true;
        inside.fetch_add(1);
        inside.fetch_sub(1);
        gate.Leave();
      }
      for (int i = 0; i < 100; ++i) EXPECT_FALSE(gate.Enter());
    });
    std::this_thread::sleep_for(std::chrono::microseconds(round % 20 * 10));
    ASSERT_TRUE(gate.Close(5s));
    closed = true;
    EXPECT_EQ(inside.load(), 0);
    loop.join();
    EXPECT_FALSE(entered_after_close.load());
  }
}

}  // namespace
