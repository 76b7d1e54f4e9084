#include "common/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using common::Channel;
using common::Select;

TEST(ChannelTest, KeepsOrderAndBlocksWhileFull) {
  Channel<int> ch(2);
  ch.Send(1);
  ch.Send(2);
  int third = 3;
  EXPECT_FALSE(ch.TrySend(third));
  EXPECT_FALSE(ch.SendUntil(third, std::chrono::steady_clock::now() + 10ms));

  std::atomic<bool> sent{false};
  std::thread producer([&] {
    ch.Send(3);  // blocks until the consumer makes room
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Receive(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_FALSE(ch.TryReceive().has_value());
  EXPECT_FALSE(ch.ReceiveFor(5ms).has_value());
}

TEST(ChannelTest, CapacityBelowOneHoldsOne) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.capacity(), 1u);
}

TEST(ChannelTest, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(8);
  constexpr int kPerProducer = 5000, kProducers = 4;
  std::vector<std::thread> threads;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) ch.Send(i);
    });
  for (int c = 0; c < 3; ++c)
    threads.emplace_back([&] {
      while (received.load() < kPerProducer * kProducers) {
        if (auto v = ch.ReceiveFor(1ms)) {
          sum += *v;
          ++received;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(received.load(), kPerProducer * kProducers);
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(ChannelTest, BurstsKeepOrderAndWaitForAShareOfTheRoom) {
  Channel<int> ch(4);
  for (int v : {1, 2, 3}) ch.Send(v);
  std::vector<int> burst = {4, 5, 6, 7, 8};
  // One free slot is less than the share a burst waits for (half of 4).
  auto moved = ch.SendSomeUntil(burst.begin(), burst.end(), std::chrono::steady_clock::now() + 5ms);
  EXPECT_EQ(moved, burst.begin());

  std::vector<int> out;
  EXPECT_EQ(ch.TryReceiveMany(out, 2), 2u);
  moved = ch.SendSomeUntil(burst.begin(), burst.end(), std::chrono::steady_clock::now() + 5ms);
  EXPECT_EQ(moved, burst.begin() + 3);  // as many as fit
  EXPECT_EQ(ch.TryReceiveMany(out, 10), 4u);
  moved = ch.SendSomeUntil(moved, burst.end(), std::chrono::steady_clock::now() + 5ms);
  EXPECT_EQ(moved, burst.end());
  EXPECT_EQ(ch.TryReceiveMany(out, 10), 2u);
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ch.TryReceiveMany(out, 10), 0u);
}

TEST(ChannelTest, BurstProducerAndSingleTakesLoseNothing) {
  // The producer sleeps through single takes; it must still be woken once
  // the consumer has made room, whichever way the consumer takes.
  constexpr int kValues = 20000;
  Channel<int> ch(10);
  std::thread producer([&] {
    std::vector<int> chunk;
    for (int next = 0; next < kValues;) {
      chunk.clear();
      for (int i = 0; i < 37 && next < kValues; ++i) chunk.push_back(next++);
      for (auto it = chunk.begin(); it != chunk.end();)
        it = ch.SendSomeUntil(it, chunk.end(), std::chrono::steady_clock::now() + 1s);
    }
  });
  std::vector<int> got;
  while (got.size() < static_cast<size_t>(kValues)) {
    if (got.size() % 3 == 0)
      got.push_back(ch.Receive());
    else if (ch.TryReceiveMany(got, 4) == 0)
      got.push_back(ch.Receive());
  }
  producer.join();
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
}

TEST(SelectTest, ReusedSelectWaitsAgainWithAMovedDeadline) {
  Channel<int> ch(1);
  int got = 0, deadlines = 0;
  Select select;
  select.OnReceive(ch, [&](int v) { got = v; }).OnDeadline(std::chrono::steady_clock::now() + 1h, [&] { ++deadlines; });
  ch.Send(1);
  select.Wait();
  EXPECT_EQ(got, 1);

  select.SetDeadline(std::chrono::steady_clock::now() + 20ms);
  select.Wait();
  EXPECT_EQ(deadlines, 1);

  select.SetDeadline(std::chrono::steady_clock::now() + 1h);
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    ch.Send(2);
  });
  select.Wait();
  sender.join();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(deadlines, 1);
}

TEST(SelectTest, RunsExactlyOneReadyCase) {
  Channel<int> a(4), b(4);
  a.Send(1);
  int ran = 0;
  Select().OnReceive(a, [&](int v) { ran += v; }).OnReceive(b, [&](int) { ran += 100; }).Wait();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(a.size(), 0u);
}

TEST(SelectTest, NoFixedPriorityAmongReadyCases) {
  Channel<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    a.Send(i);
    b.Send(i);
  }
  int from_a = 0, from_b = 0;
  for (int i = 0; i < 1000; ++i)
    Select().OnReceive(a, [&](int) { ++from_a; }).OnReceive(b, [&](int) { ++from_b; }).Wait();
  // Either source alone winning every time would mean a fixed priority.
  EXPECT_GT(from_a, 300);
  EXPECT_GT(from_b, 300);
}

TEST(SelectTest, WakesOnSendFromAnotherThread) {
  Channel<std::string> ch(1);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    ch.Send("hello");
  });
  std::string got;
  Select().OnReceive(ch, [&](std::string s) { got = std::move(s); }).Wait();
  sender.join();
  EXPECT_EQ(got, "hello");
}

TEST(SelectTest, DeadlineFiresWhenNothingArrives) {
  Channel<int> ch(1);
  bool timed_out = false;
  auto start = std::chrono::steady_clock::now();
  Select().OnReceive(ch, [&](int) {}).OnDeadline(start + 30ms, [&] { timed_out = true; }).Wait();
  EXPECT_TRUE(timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(SelectTest, WaitingValueIsTakenBeforePassedDeadline) {
  // A value that is waiting is taken even when the deadline already passed.
  Channel<int> ch(1);
  ch.Send(7);
  int got = 0;
  Select()
      .OnReceive(ch, [&](int v) { got = v; })
      .OnDeadline(std::chrono::steady_clock::now() - 1ms, [&] { got = -1; })
      .Wait();
  EXPECT_EQ(got, 7);
}

}  // namespace
