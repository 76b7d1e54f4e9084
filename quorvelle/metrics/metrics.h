// The daemon's metrics: counters, gauges and histograms that the hot paths
// update and a scrape reads.
//
// Contract:
//  - Every update is one or a few relaxed atomic operations: no lock and no
//    allocation per document. Readers see each value on its own, not a
//    consistent picture of all of them; a counter never goes down.
//  - The daemon owns one Metrics and hands components a pointer; a null
//    pointer (components built without it, as in unit tests) means nothing
//    is counted. Nothing here is global.
//  - Per-namespace counts live in a fixed table of kNamespaceSlots entries,
//    found lock-free by hash; a namespace is added on its first count (the
//    only allocation, once per namespace for the life of the process).
//    Once the table is full, further namespaces share the entry named
//    kOverflowNamespace, so a process that meets many namespaces keeps
//    bounded memory and every operation is still counted.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvelle::metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Counts observations into buckets with fixed upper bounds (inclusive, as
// Prometheus's "le" reads), and their sum, in integer units; the exposition
// scales units to the family's base unit.
class Histogram {
 public:
  static constexpr size_t kMaxBuckets = 16;
  // `bounds` ascending, at most kMaxBuckets; an observation above the last
  // counts only in the implicit +Inf bucket.
  explicit Histogram(std::vector<uint64_t> bounds);

  void Observe(uint64_t units);

  const std::vector<uint64_t>& bounds() const { return bounds_; }
  // Observations at or below bounds()[i], cumulative as exposed.
  uint64_t CumulativeCount(size_t i) const;
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  uint64_t sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  const std::vector<uint64_t> bounds_;
  std::array<std::atomic<uint64_t>, kMaxBuckets> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_{0};
};

enum class OpKind { kInsert, kUpdate, kDelete, kDrop, kCommand };
inline constexpr size_t kOpKinds = 5;
inline constexpr std::array<const char*, kOpKinds> kOpKindNames = {"insert", "update", "delete", "drop", "command"};

enum class Outcome { kIndexed, kDeleted, kConflict, kRefused, kRetried };
inline constexpr size_t kOutcomes = 5;
inline constexpr std::array<const char*, kOutcomes> kOutcomeNames = {"indexed", "deleted", "conflict", "refused",
                                                                     "retried"};

struct NamespaceCounts {
  explicit NamespaceCounts(std::string_view ns_) : ns(ns_) {}
  const std::string ns;
  Counter operations;  // handed on to the pipeline
  Counter transform_calls;
  Counter transform_failures;
};

class NamespaceTable {
 public:
  static constexpr size_t kNamespaceSlots = 512;
  static constexpr std::string_view kOverflowNamespace = "_other";

  NamespaceTable() = default;
  NamespaceTable(const NamespaceTable&) = delete;
  NamespaceTable& operator=(const NamespaceTable&) = delete;
  ~NamespaceTable();

  // The entry of `ns`, made on first use. Safe from any thread.
  NamespaceCounts& For(std::string_view ns);

  // Calls `f` with every entry made so far, in slot order.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& slot : slots_)
      if (const NamespaceCounts* entry = slot.load(std::memory_order_acquire)) f(*entry);
    if (const NamespaceCounts* entry = overflow_.load(std::memory_order_acquire)) f(*entry);
  }

 private:
  std::array<std::atomic<NamespaceCounts*>, kNamespaceSlots> slots_{};
  std::atomic<NamespaceCounts*> overflow_{nullptr};
};

// Seconds, as units of 1 µs, for request latencies: 5 ms to 30 s.
std::vector<uint64_t> LatencyBoundsMicros();
// Operations per fetch batch: 1 to 1000.
std::vector<uint64_t> BatchSizeBounds();

struct Metrics {
  Metrics();

  // The tailer's side.
  std::array<Counter, kOpKinds> operations;  // handed on, by kind
  Counter fetch_batches;
  Histogram fetch_batch_size;
  // Oplog positions (tailer::MongoTimestamp values): the newest handed on
  // to the pipeline and the newest saved for resume.
  std::atomic<int64_t> position_handed{0};
  std::atomic<int64_t> position_saved{0};

  // Elasticsearch's side.
  std::array<Counter, kOutcomes> actions;  // by outcome
  Counter bulk_requests;
  Histogram bulk_latency;  // µs
  Counter bytes_sent;
  Counter retries;       // bulk attempts that left items to send again
  Gauge backoff_millis;  // the wait before the next bulk retry; 0 when none
  Counter dead_lettered;
  Gauge actions_in_flight;  // queued and not yet settled

  // Reachability, as steady-clock nanoseconds since its epoch: when the
  // store was first found unreachable in the current outage, 0 while it
  // answers.
  std::atomic<int64_t> elastic_failing_since{0};
  std::atomic<int64_t> mongo_failing_since{0};

  // The newest oplog operation's position, as the lag sampler last read it
  // (0 for an oplog without operations); `oplog_sampled` once it has read.
  std::atomic<int64_t> newest_oplog{0};
  std::atomic<bool> oplog_sampled{false};

  NamespaceTable namespaces;

  const std::chrono::system_clock::time_point started_at;
};

// One namespace's initial copy, as the copy manager last counted it: read
// at scrape time from its running progress, never from MongoDB.
struct CopyCounts {
  std::string ns;
  int64_t copied = 0;     // documents copied, earlier runs included
  int64_t estimated = 0;  // the collection's document count when it began
  bool done = false;
};

// Records a failure of a store at `now`, keeping the outage's first time.
void MarkFailing(std::atomic<int64_t>& since, std::chrono::steady_clock::time_point now);
void MarkReachable(std::atomic<int64_t>& since);

}  // namespace quorvelle::metrics
