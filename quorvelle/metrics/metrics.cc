/*
 * Updates and reads the counts with atomics alone. Plain numbers use relaxed order; the namespace
 * table publishes pointers, so it needs acquire and release for a reader to see a finished entry.
 * Entries live until the table is destroyed, so a reference from For stays good that long.
 */
#include "quorvelle/metrics/metrics.h"

#include <algorithm>
#include <functional>

namespace quorvelle::metrics {

Histogram::Histogram(std::vector<uint64_t> bounds) : bounds_(std::move(bounds)) {}

void Histogram::Observe(uint64_t units) {
  // The buckets are few: a linear search is as fast as any and branch-light.
  const size_t n = std::min(bounds_.size(), kMaxBuckets);
  // Only the first bucket that fits is raised; CumulativeCount does the adding up. With the
  // latency bounds, 12'000 µs goes to index 2 (25'000), and 40'000'000 to none.
  for (size_t i = 0; i < n; ++i) {
    if (units <= bounds_[i]) {
      buckets_[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(units, std::memory_order_relaxed);
}

uint64_t Histogram::CumulativeCount(size_t i) const {
  uint64_t total = 0;
  for (size_t k = 0; k <= i && k < kMaxBuckets; ++k) total += buckets_[k].load(std::memory_order_relaxed);
  return total;
}

NamespaceTable::~NamespaceTable() {
  for (auto& slot : slots_) delete slot.load();
  delete overflow_.load();
}

NamespaceCounts& NamespaceTable::For(std::string_view ns) {
  const size_t start = std::hash<std::string_view>{}(ns) % kNamespaceSlots;
  for (size_t probe = 0; probe < kNamespaceSlots; ++probe) {
    std::atomic<NamespaceCounts*>& slot = slots_[(start + probe) % kNamespaceSlots];
    NamespaceCounts* entry = slot.load(std::memory_order_acquire);
    // Entries are never removed, so an empty slot proves `ns` is not stored further along the
    // probe.
    if (!entry) {
      auto* made = new NamespaceCounts(ns);
      if (slot.compare_exchange_strong(entry, made, std::memory_order_acq_rel)) return *made;
      delete made;  // another thread filled the slot first; `entry` is its
    }
    // Also reached after a lost race, as the winner may have added this very namespace; moving on
    // unchecked would give it two entries.
    if (entry->ns == ns) return *entry;
  }
  NamespaceCounts* entry = overflow_.load(std::memory_order_acquire);
  if (entry) return *entry;
  auto* made = new NamespaceCounts(kOverflowNamespace);
  if (overflow_.compare_exchange_strong(entry, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *entry;
}

std::vector<uint64_t> LatencyBoundsMicros() {
  return {5'000,   10'000,    25'000,    50'000,    100'000,    250'000,
          500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000, 30'000'000};
}

std::vector<uint64_t> BatchSizeBounds() { return {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000}; }

Metrics::Metrics()
    : fetch_batch_size(BatchSizeBounds()),
      bulk_latency(LatencyBoundsMicros()),
      started_at(std::chrono::system_clock::now()) {}

void MarkFailing(std::atomic<int64_t>& since, std::chrono::steady_clock::time_point now) {
  // At least 1, because 0 means the store answers.
  const int64_t at =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  int64_t none = 0;
  // Succeeds only from 0, so later failures keep the first time.
  since.compare_exchange_strong(none, at, std::memory_order_relaxed);
}

void MarkReachable(std::atomic<int64_t>& since) {
  if (since.load(std::memory_order_relaxed) != 0) since.store(0, std::memory_order_relaxed);
}

}  // namespace quorvelle::metrics
