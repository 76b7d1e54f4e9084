// The settlement count behind saving a copy's progress: a batch counts as
// settled only once every action of every run queued for it is.
#include "quorvelle/copy/ack_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvelle {
namespace {

// A wait that gives up the first time it would block.
bool SettledWithoutWaiting(AckCounter& acks) {
  return acks.WaitAllSettled([] { return true; });
}

TEST(AckCounterTest, RunsOfActionsAreSettledOnlyOnceEveryActionOfThemIs) {
  AckCounter acks;
  EXPECT_TRUE(SettledWithoutWaiting(acks));
  acks.Queued(100);
  acks.Queued(3);
  acks.Settled(100);
  EXPECT_FALSE(SettledWithoutWaiting(acks)) << "3 actions of the second run are still owed";
  acks.Settled(2);
  EXPECT_FALSE(SettledWithoutWaiting(acks));
  acks.Settled(1);
  EXPECT_TRUE(SettledWithoutWaiting(acks));
  // A run with nothing to send owes nothing.
  acks.Queued(0);
  EXPECT_TRUE(SettledWithoutWaiting(acks));
}

TEST(AckCounterTest, AWaitEndsWhenASenderSettlesTheLastActionOfTheRun) {
  AckCounter acks;
  acks.Queued(250);
  std::atomic<int> asked{0};
  std::thread sender([&] {
    // Settled in pieces, as bodies are answered, after the copier began to
    // wait.
    while (asked.load() == 0) std::this_thread::yield();
    for (int body = 0; body < 5; ++body) acks.Settled(50);
  });
  EXPECT_TRUE(acks.WaitAllSettled([&] {
    ++asked;
    return false;
  }));
  sender.join();
}

}  // namespace
}  // namespace quorvelle
