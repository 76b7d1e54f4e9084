// A bounded FIFO channel between threads, and a select over several channels
// and deadlines.
//
// Contract:
//  - Send blocks while the channel holds `capacity` values; Receive blocks
//    while it is empty. Values leave in the order they entered.
//  - Channels are never closed: the process ends by exiting. A thread that
//    must be able to stop waits through a Select with a deadline or a second
//    channel it can be woken on.
//  - Select waits until at least one of its cases is ready, then runs the
//    handler of one ready case chosen at random, so no source starves another.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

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
    not_full_.wait(lock, [&] { return items_.size() < capacity_; });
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
    std::unique_lock<std::mutex> lock(mu_);
    if (!not_full_.wait_until(lock, deadline, [&] { return items_.size() < capacity_; }))
      return false;
    items_.push_back(std::move(value));
    Changed(lock);
    return true;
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

  template <class Clock, class Duration>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [&] { return !items_.empty(); }))
      return std::nullopt;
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
  void Changed(std::unique_lock<std::mutex>&) {
    not_empty_.notify_one();
    not_full_.notify_one();
    for (Waker* w : watchers_) w->Poke();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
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
// Wait() returns after exactly one handler ran.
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

  void Wait() {
    Waker waker;
    for (auto& c : cases_) c.source->Watch(&waker);
    std::vector<size_t> order(cases_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    thread_local std::minstd_rand rng(std::random_device{}());
    for (;;) {
      std::shuffle(order.begin(), order.end(), rng);
      bool ran = false;
      for (size_t i : order) {
        if (cases_[i].try_run()) {
          ran = true;
          break;
        }
      }
      if (!ran && deadline_ && Clock::now() >= *deadline_) {
        on_deadline_();
        ran = true;
      }
      if (ran) break;
      waker.WaitUntil(deadline_ ? &*deadline_ : static_cast<const Clock::time_point*>(nullptr));
    }
    for (auto& c : cases_) c.source->Unwatch(&waker);
  }

 private:
  struct Case {
    Selectable* source;
    std::function<bool()> try_run;
  };
  std::vector<Case> cases_;
  std::optional<Clock::time_point> deadline_;
  std::function<void()> on_deadline_;
};

}  // namespace common
