/*
 * Chooses a host index for each request and learns from how the request ended. Choose first ages
 * the response-time window, then either explores by round robin or draws a host in proportion to
 * its speed. The caller reports back through MarkAnswered or MarkFailed with the same index, and
 * those records steer later choices. The mutable state is guarded by mu_, while the host list is
 * const and can be read without the lock.
 */
#include "quorvelle/connections/host_pool.h"

#include <algorithm>

namespace quorvelle {

// state_ and weights_ take their size from hosts_, not from the moved-from parameter; this relies
// on hosts_ being declared before them.
HostPool::HostPool(std::vector<std::string> hosts, TimeSource now, RandomSource random)
    : hosts_(std::move(hosts)),
      now_(now ? std::move(now) : TimeSource([] { return Clock::now(); })),
      random_(std::move(random)),
      generator_(std::random_device{}()),
      state_(hosts_.size()),
      weights_(hosts_.size()) {
  slot_started_ = now_();
}

void HostPool::AdvanceSlots(Clock::time_point now) {
  if (now < slot_started_) return;
  auto periods = (now - slot_started_) / kSlotLength;
  if (periods <= 0) return;
  // Advancing by whole periods rather than to `now` keeps the remainder: 6 s after the slot began,
  // two slots pass and the new one is already 1 s old.
  slot_started_ += periods * kSlotLength;
  // One full lap clears every slot, so a long idle time costs at most kSlots steps. The minimum is
  // taken in the wider type, before the cast to int.
  int moves = static_cast<int>(std::min<decltype(periods)>(periods, kSlots));
  for (int i = 0; i < moves; ++i) {
    current_slot_ = (current_slot_ + 1) % kSlots;
    for (Host& h : state_) {
      h.total_ms[current_slot_] = 0;
      h.count[current_slot_] = 0;
    }
  }
  for (Host& h : state_) SumOlderSlots(h);
}

void HostPool::SumOlderSlots(Host& h) const {
  h.older_sum = 0;
  h.older_weights = 0;
  // age 1 is the slot before the current one (weight (kSlots-1)/kSlots),
  // age kSlots-1 the oldest (1/kSlots).
  for (int age = 1; age < kSlots; ++age) {
    // The remainder of a negative number is negative in C++, hence the added kSlots: slot 2 at age
    // 5 gives -3, then 117.
    int slot = ((current_slot_ - age) % kSlots + kSlots) % kSlots;
    if (h.count[slot] == 0) continue;
    double weight = static_cast<double>(kSlots - age) / kSlots;
    // A slot averaging 20 ms at age 30 has weight 0.75, adding 15 to the sum and 0.75 to the
    // weights.
    h.older_sum += weight * (h.total_ms[slot] / static_cast<double>(h.count[slot]));
    h.older_weights += weight;
  }
}

bool HostPool::Eligible(const Host& h, Clock::time_point now) const { return !h.failed || h.next_retry <= now; }

// Pushing the retry time ahead as the host is taken lets one request try it while others skip it
// until then. The mark itself stays until MarkAnswered.
void HostPool::Take(Host& h, Clock::time_point now) {
  if (!h.failed) return;
  h.retry_delay = std::min(h.retry_delay * 2, std::chrono::seconds(kMaxRetryDelay));
  h.next_retry = now + h.retry_delay;
}

size_t HostPool::RoundRobin(Clock::time_point now) {
  for (size_t step = 0; step < hosts_.size(); ++step) {
    size_t i = (next_round_robin_ + step) % hosts_.size();
    if (Eligible(state_[i], now)) {
      next_round_robin_ = (i + 1) % hosts_.size();
      Take(state_[i], now);
      return i;
    }
  }
  // Every host is set aside: forget the marks rather than refuse to send.
  for (Host& h : state_) h = Host{};
  // The reset dropped the recorded times too, so weighted draws resume only once new answers
  // arrive. Host 0 is used now, so the next turn starts at 1.
  next_round_robin_ = hosts_.size() > 1 ? 1 : 0;
  return 0;
}

double HostPool::WeightedMeanMs(const Host& h) const {
  double sum = h.older_sum, weights = h.older_weights;
  // The current slot weighs 1.
  if (const long count = h.count[current_slot_]; count > 0) {
    sum += h.total_ms[current_slot_] / static_cast<double>(count);
    weights += 1;
  }
  // -1 means nothing recorded, since 0 is a valid mean.
  return weights > 0 ? sum / weights : -1;
}

size_t HostPool::Choose() {
  std::lock_guard<std::mutex> lock(mu_);
  Clock::time_point now = now_();
  AdvanceSlots(now);
  auto draw = [this] {
    if (random_) return random_();
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
  };

  if (draw() < epsilon_) {
    epsilon_ = std::max(epsilon_ * kEpsilonDecay, kMinEpsilon);
    return RoundRobin(now);
  }

  // A mean of 0 ms (sub-millisecond answers) must not give an infinite weight.
  constexpr double kFloorMs = 0.001;
  std::vector<double>& weights = weights_;
  std::fill(weights.begin(), weights.end(), 0.0);
  double total = 0;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    if (!Eligible(state_[i], now)) continue;
    double mean = WeightedMeanMs(state_[i]);
    if (mean < 0) continue;
    weights[i] = 1.0 / std::max(mean, kFloorMs);
    total += weights[i];
  }
  if (total <= 0) return RoundRobin(now);

  // Means of 10 and 30 ms weigh 0.1 and 0.033. A draw of 0.8 gives a target of 0.107, which passes
  // the first host and lands on the second.
  double target = draw() * total;
  size_t chosen = 0;
  for (size_t i = 0; i < hosts_.size(); ++i) {
    if (weights[i] <= 0) continue;
    // Set before the test, so if rounding leaves the target beyond the last weight, the last
    // weighted host is still chosen.
    chosen = i;
    if (target < weights[i]) break;
    target -= weights[i];
  }
  Take(state_[chosen], now);
  return chosen;
}

void HostPool::MarkAnswered(size_t index, std::chrono::microseconds duration) {
  std::lock_guard<std::mutex> lock(mu_);
  AdvanceSlots(now_());
  Host& h = state_[index];
  h.failed = false;
  h.retry_delay = kFirstRetryDelay;
  h.total_ms[current_slot_] += static_cast<double>(duration.count()) / 1000.0;
  h.count[current_slot_] += 1;
}

void HostPool::MarkFailed(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  Host& h = state_[index];
  // Requests already in flight can fail together; returning here keeps them from resetting a
  // doubled delay to 30 s.
  if (h.failed) return;
  h.failed = true;
  h.retry_delay = kFirstRetryDelay;
  h.next_retry = now_() + h.retry_delay;
}

double HostPool::epsilon() {
  std::lock_guard<std::mutex> lock(mu_);
  return epsilon_;
}

bool HostPool::failed(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  return state_[index].failed;
}

HostPool::Clock::time_point HostPool::next_retry(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  return state_[index].next_retry;
}

std::chrono::seconds HostPool::retry_delay(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  return state_[index].retry_delay;
}

double HostPool::weighted_mean_ms(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  AdvanceSlots(now_());
  return WeightedMeanMs(state_[index]);
}

}  // namespace quorvelle
