// The Prometheus text exposition (format 0.0.4) of the daemon's metrics.
//
// Contract:
//  - Every family has "# HELP" and "# TYPE" lines before its samples;
//    counters end in "_total"; times are in seconds and sizes in bytes;
//    every name starts with "quorvelle_". The text ends with a line feed.
//  - Label values are escaped as the format asks (backslash, double quote,
//    line feed), so a namespace can never break a line.
//  - Writing only reads: the counters are taken as they are at that moment,
//    and the Snapshot brings what the daemon measures at scrape time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelle/metrics/metrics.h"

namespace quorvelle::metrics {

// What the daemon reads for a scrape, beside the counters.
struct Snapshot {
  std::string version;
  // Queue depths, in items.
  int64_t tailer_queue = 0;   // operations waiting for the event loop
  int64_t indexer_queue = 0;  // actions waiting for the batcher
  int64_t unsettled = 0;      // operations whose position cannot be saved yet
  bool active = true;         // the cluster role; true outside a cluster
  // Seconds behind the newest oplog operation; none until it was read.
  std::optional<double> lag_seconds;
  // The copies running and those finished by this process, by namespace.
  std::vector<CopyCounts> copies;
};

std::string WriteExposition(const Metrics& metrics, const Snapshot& snapshot);

// A label value with '\', '"' and line feeds escaped.
std::string EscapeLabelValue(std::string_view value);

// The Unix seconds of an oplog position (tailer::MongoTimestamp: seconds in
// the high 32 bits).
inline int64_t PositionSeconds(int64_t position) { return static_cast<int64_t>(static_cast<uint64_t>(position) >> 32); }

}  // namespace quorvelle::metrics
