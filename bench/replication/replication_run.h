// Watching a running quorvelle replicate: a replay of documents already in
// MongoDB, and a steady stream of writes whose delay to Elasticsearch is
// measured.
//
// Contract:
//  - Both poll Elasticsearch's document count (GET /{pattern}/_count, summed
//    over every node of `elastic_urls`, which store apart) on connections of
//    their own and read quorvelle's figures from /proc; they
//    never stop the daemon, and give up with an error when it ends or when
//    no document arrives for kStallLimit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/replication/documents.h"
#include "bench/replication/process_stats.h"

namespace bench {

inline constexpr std::chrono::seconds kStallLimit{60};

struct ReplayFigures {
  // Documents counted for the throughput: all but those that may be left
  // waiting in the last, partly filled bulk batch for the time flush.
  int64_t counted_docs = 0;
  double seconds_to_counted = 0;  // from the daemon's start
  // When the first documents were seen, and how many: a replay that must
  // read past other entries of the oplog before it reaches its own is
  // compared from there.
  double seconds_to_first = 0;
  int64_t first_count = 0;
  double seconds_to_all = 0;
  double cpu_seconds = 0;   // the daemon's, once every document arrived
  double rss_half_mib = 0;  // resident when half the documents had arrived
  double rss_end_mib = 0;   // ... and when all had
  double peak_rss_mib = 0;
  // The daemon's CPU by thread name, read with cpu_seconds.
  std::vector<ThreadCpu> threads;
  double DocsPerSecond() const {
    return seconds_to_counted > 0 ? static_cast<double>(counted_docs) / seconds_to_counted : 0;
  }
  double DocsPerSecondFromFirst() const {
    const double seconds = seconds_to_counted - seconds_to_first;
    return seconds > 0 ? static_cast<double>(counted_docs - first_count) / seconds : 0;
  }
};

// Waits until the indexes matching `pattern` hold `expected` documents,
// measuring from `started` (when the daemon was started).
std::optional<std::string> WatchReplay(pid_t daemon, const std::vector<std::string>& elastic_urls,
                                       const std::string& pattern, int64_t expected,
                                       std::chrono::steady_clock::time_point started, ReplayFigures* figures);

struct SteadyFigures {
  int64_t written = 0;
  int64_t arrived = 0;
  double achieved_rate = 0;  // writes per second actually made
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
};

// Inserts documents [first_seq, first_seq + rate * seconds) into
// bench.latency at `rate` per second, one acknowledged insert at a time,
// and waits at most `drain` after the last write for them to reach the
// index bench.latency. The i-th write is paired with the i-th arrival (the
// count first exceeding i), which is exact while batches land in the order
// they were written and otherwise off by no more than their reordering.
// Writes that never arrive count with the delay they had reached when the
// wait ended.
std::optional<std::string> RunSteadyLoad(pid_t daemon, const std::string& mongo_url,
                                         const std::vector<std::string>& elastic_urls, const DocumentMaker& maker,
                                         int64_t first_seq, double rate, double seconds,
                                         std::chrono::milliseconds drain, SteadyFigures* figures);

inline constexpr const char* kLatencyCollection = "latency";

}  // namespace bench
