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
  Select()
      .OnReceive(ch, [&](int) {})
      .OnDeadline(start + 30ms, [&] { timed_out = true; })
      .Wait();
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
