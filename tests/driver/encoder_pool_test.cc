// The encoding threads on their own: the order of the publish steps, the
// runs they come in, jobs too few to wake a worker by themselves, where
// jobs for any worker go, and the bounds on what the jobs hold.
#include "quorvelle/driver/encoder_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quorvelle::EncoderPool;

// Steps of jobs that end out of turn, on several workers, still run in
// submission order, and each run of them is closed by after_steps before a
// later step runs: what a step leaves for after_steps is never overtaken.
TEST(EncoderPoolTest, StepsRunInSubmissionOrderAndEachRunIsClosedBeforeTheNext) {
  constexpr int kJobs = 2000;
  std::vector<int> stepped;       // touched by the thread running steps only
  std::vector<int> left, closed;  // left for after_steps, and what it took
  std::atomic<bool> overtaken{false};
  {
    EncoderPool pool(4, [&] {
      closed.insert(closed.end(), left.begin(), left.end());
      left.clear();
    });
    std::minstd_rand rng(7);
    for (int i = 0; i < kJobs; ++i) {
      const auto work = std::chrono::microseconds(rng() % 50);
      pool.Submit(rng(), [&, i, work](size_t) -> EncoderPool::Step {
        std::this_thread::sleep_for(work);
        return [&, i] {
          // Everything before this step was already handed to after_steps
          // or is waiting in this same run.
          if (!stepped.empty() && stepped.back() != i - 1) overtaken = true;
          stepped.push_back(i);
          left.push_back(i);
        };
      });
      if (i % 97 == 0) pool.Wake();
    }
    ASSERT_TRUE(pool.Idle(30s));
    // Idle answers once the last run's after_steps ran too.
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(closed.size(), static_cast<size_t>(kJobs));
  }
  EXPECT_FALSE(overtaken);
  ASSERT_EQ(stepped.size(), static_cast<size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(stepped[i], i);
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(closed[i], i);
}

// A sleeping worker is not woken for every job; fewer jobs than that count
// still run, once Wake or Idle is called.
TEST(EncoderPoolTest, FewJobsRunOnceTheWorkersAreWoken) {
  struct Case {
    const char* name;
    bool wake;  // Wake, then wait without Idle; else Idle alone
  } cases[] = {{"woken by Wake", true}, {"woken by Idle", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ran{0};
    EncoderPool pool(2);
    std::this_thread::sleep_for(20ms);  // the workers are asleep by now
    for (size_t key = 0; key < 2; ++key) pool.Submit(key, [&](size_t) -> EncoderPool::Step { return [&] { ++ran; }; });
    if (c.wake) {
      pool.Wake();
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (ran < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    } else {
      EXPECT_TRUE(pool.Idle(10s));
    }
    EXPECT_EQ(ran, 2);
  }
}

// A job is held until its step has run. The caller waits while the jobs
// held would go past the budget with its own, and only then: a job that
// fits goes in beside them, and one larger than the whole budget goes in
// when nothing is held. The caller that waits wakes the sleeping worker
// that holds the bytes.
TEST(EncoderPoolTest, TheCallerWaitsOnlyWhileTheHeldBytesLeaveNoRoom) {
  constexpr size_t kBudget = 1000;
  struct Case {
    const char* name;
    size_t first, second;
    bool waits;
  } cases[] = {{"past the budget together", 600, 600, true},
               {"within the budget together", 600, 300, false},
               {"alone past the budget", 5000, 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<std::string> events;
    auto note = [&](const char* event) {
      std::lock_guard<std::mutex> lock(mu);
      events.push_back(event);
    };
    std::atomic<bool> release{false};
    EncoderPool pool(1, nullptr, kBudget);
    std::this_thread::sleep_for(20ms);  // the worker is asleep by now
    pool.Submit(
        0,
        [&](size_t) -> EncoderPool::Step {
          while (!release) std::this_thread::sleep_for(1ms);
          return [&] { note("first stepped"); };
        },
        c.first);
    // Not woken: one job is too few; a caller that waits wakes it.
    std::thread releaser([&] {
      std::this_thread::sleep_for(50ms);
      release = true;
    });
    pool.Submit(
        0, [&](size_t) -> EncoderPool::Step { return nullptr; }, c.second);
    note("second submitted");
    EXPECT_TRUE(pool.Idle(10s));
    releaser.join();
    const std::vector<std::string> waited{"first stepped", "second submitted"};
    const std::vector<std::string> passed{"second submitted", "first stepped"};
    EXPECT_EQ(events, c.waits ? waited : passed);
  }
}

// Jobs for any worker stay on the worker that ran the last one while it
// keeps up: one at a time, they never wake another. A backlog is spread:
// while jobs wait behind busy workers, sleeping ones are woken for them.
TEST(EncoderPoolTest, JobsForAnyWorkerStayOnAWarmWorkerUntilABacklogWakesMore) {
  constexpr size_t kWorkers = 4;
  EncoderPool pool(kWorkers);
  std::this_thread::sleep_for(20ms);  // the workers are asleep by now
  std::mutex mu;
  std::set<size_t> used;
  for (int i = 0; i < 20; ++i) {
    pool.Submit(EncoderPool::kAnyWorker, [&](size_t worker) -> EncoderPool::Step {
      std::lock_guard<std::mutex> lock(mu);
      used.insert(worker);
      return nullptr;
    });
    ASSERT_TRUE(pool.Idle(10s));
  }
  EXPECT_EQ(used.size(), 1u);

  // Each job holds its worker until two run at once (or the wait ends).
  std::atomic<int> running{0}, most{0};
  for (size_t i = 0; i < 2 * kWorkers; ++i) {
    pool.Submit(EncoderPool::kAnyWorker, [&](size_t) -> EncoderPool::Step {
      const int now = ++running;
      for (int seen = most.load(); seen < now && !most.compare_exchange_weak(seen, now);) {
      }
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (most < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      --running;
      return nullptr;
    });
  }
  ASSERT_TRUE(pool.Idle(30s));
  EXPECT_GE(most.load(), 2);
}

// A worker held in a step (by a full bulk indexer, in the daemon) leaves
// the others free to take jobs for any worker, but not to run ahead of it
// without end: the caller waits once a queue's bound plus one job per
// worker are held unstepped.
TEST(EncoderPoolTest, JobsForAnyWorkerHeldBehindAStepAreBounded) {
  constexpr size_t kWorkers = 2, kQueue = 1, kHeldMost = kQueue + kWorkers;
  EncoderPool pool(kWorkers, nullptr, EncoderPool::kDefaultByteBudget, kQueue);
  std::atomic<bool> release{false};
  std::atomic<size_t> submitted{0};
  std::thread caller([&] {
    pool.Submit(EncoderPool::kAnyWorker, [&](size_t) -> EncoderPool::Step {
      return [&] {
        while (!release) std::this_thread::sleep_for(1ms);
      };
    });
    ++submitted;
    for (int i = 0; i < 10; ++i) {
      pool.Submit(EncoderPool::kAnyWorker, [](size_t) -> EncoderPool::Step { return nullptr; });
      ++submitted;
      pool.Wake();
    }
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(submitted.load(), kHeldMost);
  release = true;
  caller.join();
  EXPECT_TRUE(pool.Idle(10s));
  EXPECT_EQ(submitted.load(), 11u);
}

}  // namespace
