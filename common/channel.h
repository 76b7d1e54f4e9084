// A bounded FIFO channel between threads, and a select over several channels
// and deadlines.
//
// Contract:
//  - Send blocks while the channel holds `capacity` values; Receive blocks
//    while it is empty. Values leave in the order they entered.
//  - Channels are never closed: the process ends by exiting. A thread that
//    must be able to stop waits through a Select with a deadline or a second
//    channel it can be woken on.
//  - SendSomeUntil and TryReceiveMany move several values under one lock,
//    so a producer and a consumer that both run in bursts wake each other
//    once per burst instead of once per value.
//  - Select waits until at least one of its cases is ready, then runs the
//    handler of one ready case chosen at random, so no source starves another.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "common/ring_queue.h"

namespace common {

// What a Select waits on: every channel it watches pokes it on a change.
class Waker {
 public:
  void Poke() {
    std::lock_guard<std::mutex> lock(mu_);
    poked_ = true;
    cv_.notify_all();
  }
  // Returns when poked (resetting the flag) or at the deadline.
  template <class Clock, class Duration>
  void WaitUntil(const std::chrono::time_point<Clock, Duration>* deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (deadline)
      cv_.wait_until(lock, *deadline, [&] { return poked_; });
    else
      cv_.wait(lock, [&] { return poked_; });
    poked_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false;
};

// Type-erased view of a channel for Select.
class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void Watch(Waker* w) = 0;
  virtual void Unwatch(Waker* w) = 0;
};

template <class T>
class Channel final : public Selectable {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t capacity() const { return capacity_; }

  void Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    WaitForRoomLocked(lock, 1, static_cast<const std::chrono::steady_clock::time_point*>(nullptr));
    items_.push_back(std::move(value));
    Changed(lock);
  }

  // Adds the value only when there is room; never blocks.
  bool TrySend(T& value) {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    Changed(lock);
    return true;
  }

  // Waits for room at most until the deadline; the value stays with the
  // caller when there was none.
  template <class Clock, class Duration>
  bool SendUntil(T& value, std::chrono::time_point<Clock, Duration> deadline) {
    return SendSomeUntil(&value, &value + 1, deadline) != &value;
  }

  // Moves values from [first, last) in, in order, and answers the position
  // after the last one moved (`first` when the deadline passed first). It
  // waits until there is room for a good share of them (half the capacity,
  // or all when fewer), so a producer held by a full channel is woken once
  // the consumer has made real room rather than on every value it takes.
  template <class It, class Clock, class Duration>
  It SendSomeUntil(It first, It last, std::chrono::time_point<Clock, Duration> deadline) {
    if (first == last) return first;
    const size_t count = static_cast<size_t>(std::distance(first, last));
    const size_t wanted = std::min(count, std::max<size_t>(1, capacity_ / 2));
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitForRoomLocked(lock, wanted, &deadline)) return first;
    for (; first != last && items_.size() < capacity_; ++first) items_.push_back(std::move(*first));
    Changed(lock);
    return first;
  }

  T Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty(); });
    return Take(lock);
  }

  std::optional<T> TryReceive() {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    return Take(lock);
  }

  // Appends up to `max` waiting values to `out`, never blocking; answers
  // how many.
  size_t TryReceiveMany(std::vector<T>& out, size_t max) {
    std::unique_lock<std::mutex> lock(mu_);
    const size_t n = std::min(max, items_.size());
    if (n == 0) return 0;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    Changed(lock);
    return n;
  }

  template <class Clock, class Duration>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    return Take(lock);
  }

  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> wait) {
    return ReceiveUntil(std::chrono::steady_clock::now() + wait);
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  void Watch(Waker* w) override {
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.push_back(w);
  }
  void Unwatch(Waker* w) override {
    std::lock_guard<std::mutex> lock(mu_);
    watchers_.erase(std::remove(watchers_.begin(), watchers_.end(), w), watchers_.end());
  }

 private:
  T Take(std::unique_lock<std::mutex>& lock) {
    T value = std::move(items_.front());
    items_.pop_front();
    Changed(lock);
    return value;
  }
  // Waits (at most until *deadline when given) for room for `wanted`
  // values; false when the deadline came first.
  template <class TimePoint>
  bool WaitForRoomLocked(std::unique_lock<std::mutex>& lock, size_t wanted, const TimePoint* deadline) {
    auto room = [&] { return capacity_ - items_.size() >= wanted; };
    if (room()) return true;
    waiting_senders_.push_back(wanted);
    bool got = true;
    if (deadline)
      got = not_full_.wait_until(lock, *deadline, room);
    else
      not_full_.wait(lock, room);
    waiting_senders_.erase(std::find(waiting_senders_.begin(), waiting_senders_.end(), wanted));
    return got;
  }

  void Changed(std::unique_lock<std::mutex>&) {
    if (!items_.empty()) not_empty_.notify_one();
    // Wake the senders only when one of them can go on: a sender waiting
    // for a share of the room sleeps through single takes.
    const size_t room = capacity_ - items_.size();
    for (size_t wanted : waiting_senders_) {
      if (room >= wanted) {
        not_full_.notify_all();
        break;
      }
    }
    for (Waker* w : watchers_) w->Poke();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  RingQueue<T> items_;
  std::vector<size_t> waiting_senders_;  // the room each waiting sender needs
  std::vector<Waker*> watchers_;
};

// One wait over several receive cases and an optional deadline:
//
//   Select()
//       .OnReceive(done, [&](bool) { ... })
//       .OnReceive(ops, [&](Op op) { ... })
//       .OnDeadline(next_tick, [&] { ... })
//       .Wait();
//
// Wait() returns after exactly one handler ran. A Select may wait again and
// again over the same cases (SetDeadline moves its deadline in between),
// which spares a busy loop rebuilding its cases for every event.
class Select {
 public:
  using Clock = std::chrono::steady_clock;

  template <class T, class F>
  Select& OnReceive(Channel<T>& channel, F handler) {
    cases_.push_back(Case{&channel, [&channel, handler]() mutable {
                            std::optional<T> v = channel.TryReceive();
                            if (!v) return false;
                            handler(std::move(*v));
                            return true;
                          }});
    order_.push_back(order_.size());
    return *this;
  }

  // The earliest deadline given wins; its handler runs when it has passed and
  // no channel case was chosen.
  template <class F>
  Select& OnDeadline(Clock::time_point deadline, F handler) {
    if (!deadline_ || deadline < *deadline_) {
      deadline_ = deadline;
      on_deadline_ = handler;
    }
    return *this;
  }

  // Moves the deadline of a Select that already has one (OnDeadline).
  void SetDeadline(Clock::time_point deadline) {
    if (on_deadline_) deadline_ = deadline;
  }

  void Wait() {
    // A busy source is usually ready already; registering with every
    // channel first would cost two more lock round trips per channel and
    // contend with the threads feeding them.
    if (TryOnce()) return;
    Waker waker;
    for (auto& c : cases_) c.source->Watch(&waker);
    while (!TryOnce()) waker.WaitUntil(deadline_ ? &*deadline_ : static_cast<const Clock::time_point*>(nullptr));
    for (auto& c : cases_) c.source->Unwatch(&waker);
  }

 private:
  struct Case {
    Selectable* source;
    std::function<bool()> try_run;
  };

  // Runs one ready case, picked at random, or the deadline's handler when
  // none is ready and it has passed; false when nothing ran.
  bool TryOnce() {
    thread_local std::minstd_rand rng(std::random_device{}());
    std::shuffle(order_.begin(), order_.end(), rng);
    for (size_t i : order_)
      if (cases_[i].try_run()) return true;
    if (deadline_ && Clock::now() >= *deadline_) {
      on_deadline_();
      return true;
    }
    return false;
  }

  std::vector<Case> cases_;
  std::vector<size_t> order_;
  std::optional<Clock::time_point> deadline_;
  std::function<void()> on_deadline_;
};

}  // namespace common
