// The choice of an Elasticsearch host for each request: ε-greedy over the
// hosts' recent response times, with failed hosts set aside for a while.
//
// Contract:
//  - Choose() explores with probability ε (starting at 0.3, multiplied by 0.9
//    on each exploration, never below 0.01) by taking the next host in
//    round-robin order. Otherwise it draws among the eligible hosts that have
//    recorded response times, each weighted by 1 / its weighted mean response
//    time in milliseconds; with none, it falls back to round robin.
//  - Eligible: not marked failed, or marked failed with its retry time come.
//    Round robin skips the others. Taking a failed host whose retry time has
//    come doubles its retry delay (at most 900 s) and sets its next retry to
//    now + that delay, so a host that keeps failing is tried after 30, 60,
//    120, ... 900 seconds. When no host is eligible, every mark is cleared and
//    the first host is taken.
//  - MarkAnswered(): the request got an HTTP answer (whatever its status): the
//    duration goes into the host's current slot and any failure mark is
//    cleared. MarkFailed(): no HTTP answer; a host not yet marked gets a retry
//    time 30 s ahead; an already marked host keeps its schedule.
//  - Response times live in 120 slots of 2.5 s per host (a 5-minute window).
//    Slots move on with the clock: every full 2.5 s since the last move, all
//    hosts advance one slot and clear it. The mean weighs each slot's own mean
//    by age, linearly from 1/120 for the oldest to 1 for the newest.
//  - The clock and the random source are injectable, so the schedule can be
//    checked without waiting. Every method is thread-safe (one lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace quorvelle {

class HostPool {
 public:
  using Clock = std::chrono::steady_clock;
  using TimeSource = std::function<Clock::time_point()>;
  // Answers a number in [0, 1).
  using RandomSource = std::function<double()>;

  static constexpr int kSlots = 120;
  static constexpr std::chrono::milliseconds kSlotLength{2500};
  static constexpr std::chrono::seconds kFirstRetryDelay{30};
  static constexpr std::chrono::seconds kMaxRetryDelay{900};
  static constexpr double kInitialEpsilon = 0.3;
  static constexpr double kEpsilonDecay = 0.9;
  static constexpr double kMinEpsilon = 0.01;

  // `hosts` must not be empty. Null sources mean the steady clock and a
  // seeded pseudo-random generator.
  explicit HostPool(std::vector<std::string> hosts, TimeSource now = nullptr, RandomSource random = nullptr);

  size_t size() const { return hosts_.size(); }
  const std::string& host(size_t index) const { return hosts_[index]; }

  // The index of the host for the next request.
  size_t Choose();
  void MarkAnswered(size_t index, std::chrono::microseconds duration);
  void MarkFailed(size_t index);

  // State, for tests and diagnostics.
  double epsilon();
  bool failed(size_t index);
  Clock::time_point next_retry(size_t index);
  std::chrono::seconds retry_delay(size_t index);
  // The weighted mean response time in milliseconds; negative when none is
  // recorded in the window.
  double weighted_mean_ms(size_t index);

 private:
  struct Host {
    bool failed = false;
    Clock::time_point next_retry{};
    std::chrono::seconds retry_delay = kFirstRetryDelay;
    // Sum of durations (ms) and count per slot; the pool's current_slot_ is
    // the newest.
    double total_ms[kSlots] = {};
    long count[kSlots] = {};
    // The weighted sum of the older slots' means and the sum of their
    // weights: they change only when the slots move, so a choice reads them
    // instead of walking the whole window under the lock on every request.
    double older_sum = 0;
    double older_weights = 0;
  };

  // The caller holds mu_ for all of these.
  void AdvanceSlots(Clock::time_point now);
  bool Eligible(const Host& h, Clock::time_point now) const;
  void Take(Host& h, Clock::time_point now);
  size_t RoundRobin(Clock::time_point now);
  double WeightedMeanMs(const Host& h) const;
  // Sets older_sum and older_weights from the slots as they stand.
  void SumOlderSlots(Host& h) const;

  const std::vector<std::string> hosts_;
  TimeSource now_;
  RandomSource random_;
  std::mt19937_64 generator_;

  std::mutex mu_;
  std::vector<Host> state_;
  std::vector<double> weights_;  // Choose's scratch, one per host
  double epsilon_ = kInitialEpsilon;
  size_t next_round_robin_ = 0;
  int current_slot_ = 0;
  Clock::time_point slot_started_;
};

}  // namespace quorvelle
