// The event loop's own rules, without processes: what decides the exit
// status, the heartbeat after a stall, and when settlements are taken.
#include "quorvelle/driver/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/connections/log_capture.h"

namespace {

using namespace std::chrono_literals;
using quorvelle::EventLoop;

struct Channels {
  common::Channel<bool> done{1};
  common::Channel<tailer::Op> ops{4};
  common::Channel<common::Status> errs{4};
  common::Channel<quorvelle::FailedBatch> failed{4};

  EventLoop::Sources Sources() {
    EventLoop::Sources s;
    s.done = &done;
    s.ops = &ops;
    s.errs = &errs;
    s.failed_batches = &failed;
    return s;
  }
};

TEST(EventLoopTest, EveryErrorLineCountsForTheExitStatus) {
  conntest::LogCapture logs;
  struct Case {
    const char* name;
    bool report;  // through the loop
    bool direct;  // straight on the error log, from another thread
    int status;
  } cases[] = {
      {"nothing went wrong", false, false, 0},
      {"an error reported through the loop", true, false, 1},
      {"a line another thread wrote itself", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channels channels;
    EventLoop loop(channels.Sources(), EventLoop::Handlers{});
    if (c.report) loop.Report("reported");
    if (c.direct) std::thread([] { common::errorLog.Print("written straight"); }).join();
    channels.done.Send(true);
    EXPECT_EQ(loop.Run(), c.status);
  }
}

TEST(EventLoopTest, HeartbeatsMissedDuringAStallCoalesceIntoOne) {
  Channels channels;
  EventLoop::Sources sources = channels.Sources();
  sources.heartbeat = 50ms;
  std::vector<std::chrono::steady_clock::time_point> ticks;
  EventLoop::Handlers handlers;
  handlers.heartbeat = [&] {
    ticks.push_back(std::chrono::steady_clock::now());
    if (ticks.size() == 1) std::this_thread::sleep_for(400ms);  // the loop is held
    bool stop = true;
    if (ticks.size() == 3) channels.done.TrySend(stop);
  };
  EventLoop loop(sources, std::move(handlers));
  loop.Run();
  ASSERT_EQ(ticks.size(), 3u);
  // The held tick missed seven; one follows it, a period after its end,
  // then the beat goes on: not seven in a burst. A late wake-up of the
  // second shortens the gap to the third, so half a period is the bound.
  EXPECT_GE(ticks[1] - ticks[0], 400ms);
  EXPECT_GE(ticks[2] - ticks[1], 25ms);
}

// The watchdog's tick must come from a loop that is busy too: a Select
// always has an operation ready then and would never reach its deadline.
TEST(EventLoopTest, TheTickKeepsItsPaceWhileOperationsNeverStopArriving) {
  Channels channels;
  EventLoop::Sources sources = channels.Sources();
  sources.tick = 20ms;
  int ticks = 0;
  EventLoop::Handlers handlers;
  // Each operation handled puts another one on the channel: one is always
  // ready.
  handlers.dispatch = [&](tailer::Op op) { channels.ops.TrySend(op); };
  handlers.tick = [&] { ++ticks; };
  channels.ops.Send(tailer::Op{});
  EventLoop loop(sources, std::move(handlers));
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) loop.RunOnce();
  EXPECT_GE(ticks, 5);
  EXPECT_LE(ticks, 16);
}

// After a settlement the loop sleeps through the next ones for a pause: a
// settlement then waits for the next pass of operations, and without one
// for the pause's end, so none is lost.
TEST(EventLoopTest, SettlementsAfterOneRideOnOperationsUntilThePauseEnds) {
  Channels channels;
  common::Channel<bool> delivered{1};
  EventLoop::Sources sources = channels.Sources();
  sources.delivered = &delivered;
  sources.delivered_pause = 1s;
  std::atomic<int> settled{0}, dispatched{0};
  EventLoop::Handlers handlers;
  handlers.dispatch = [&](tailer::Op&&) { ++dispatched; };
  handlers.delivered = [&] { ++settled; };
  EventLoop loop(sources, std::move(handlers));
  std::thread runner([&] { loop.Run(); });
  auto reaches = [](std::atomic<int>& count, int value, std::chrono::milliseconds within) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      if (count >= value) return true;
      std::this_thread::sleep_for(1ms);
    }
    return count >= value;
  };
  bool news = true;
  delivered.TrySend(news);
  ASSERT_TRUE(reaches(settled, 1, 5s));
  const auto paused = std::chrono::steady_clock::now();
  delivered.TrySend(news);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(settled, 1) << "woken by a settlement during the pause";
  channels.ops.Send(tailer::Op{});
  EXPECT_TRUE(reaches(settled, 2, 500ms)) << "not taken at the end of the pass of operations";
  EXPECT_LT(std::chrono::steady_clock::now() - paused, 1s);
  EXPECT_EQ(dispatched, 1);
  delivered.TrySend(news);
  EXPECT_TRUE(reaches(settled, 3, 5s)) << "not taken once the pause ended";
  bool stop = true;
  channels.done.Send(stop);
  runner.join();
}

}  // namespace
