/*
 * Fills the unset fields of the options record, checks its numeric ranges and copy namespaces, and
 * holds the process-wide set that answers which namespaces have their files indexed. SetDefaults
 * changes the record in place, while CheckValues only reads it and reports the first problem it
 * meets. The namespace set has no lock, so LoadGridFsConfig must finish before other threads call
 * IsFileNamespace.
 */
#include "quorvelle/config/options.h"

#include <sched.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "common/log.h"

namespace quorvelle {

int64_t DefaultEncodeThreads() {
  // The cores this process may run on (taskset, a container's cpuset), not
  // the machine's: more encoders than those only take turns on them.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // sched_getaffinity can fail, for instance when the kernel's CPU mask is larger than cpu_set_t;
  // the fallback may itself answer 0 for unknown.
  const int64_t cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                            ? static_cast<int64_t>(CPU_COUNT(&allowed))
                            : static_cast<int64_t>(std::thread::hardware_concurrency());
  // One core gives 0 and is raised to 1, 6 cores give 5, and 16 give 15, cut to 8. An unknown
  // count of 0 gives -1 and also ends at 1.
  return std::clamp<int64_t>(cores - 1, 1, 8);
}

std::optional<std::set<std::string, std::less<>>> fileNamespaces;

bool IsFileNamespace(std::string_view ns) { return fileNamespaces && fileNamespaces->count(ns) > 0; }

void configOptions::LoadGridFsConfig() const {
  std::set<std::string, std::less<>> namespaces;
  if (FileNamespaces) namespaces.insert(FileNamespaces->begin(), FileNamespaces->end());
  fileNamespaces = std::move(namespaces);
}

configOptions& configOptions::SetDefaults() {
  if (MongoUrl.empty()) MongoUrl = kDefaultMongoUrl;
  // A cluster name wins over a resume name the user gave: cluster "c" with worker "w" always
  // yields "c:w".
  if (!ClusterName.empty()) {
    // Cluster members share their resume record, one per worker.
    ResumeName = Worker.empty() ? ClusterName : common::Sprintf("%s:%s", ClusterName.c_str(), Worker.c_str());
    Resume = true;
  } else if (ResumeName.empty()) {
    ResumeName = Worker.empty() ? kDefaultResumeName : Worker;
  }
  if (ElasticMaxConns == 0) ElasticMaxConns = kDefaultElasticMaxConns;
  if (ChannelSize == 0) ChannelSize = kDefaultChannelSize;
  if (FetchBatchSize == 0) FetchBatchSize = kDefaultFetchBatchSize;
  if (CopyWorkers == 0) CopyWorkers = kDefaultCopyWorkers;
  // Tested with < 0, unlike the fields above, because 0 is a valid choice here and must survive.
  if (EncodeThreads < 0) EncodeThreads = DefaultEncodeThreads();
  return *this;
}

common::Status configOptions::CheckValues() const {
  constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMaxConns = 1000;
  constexpr int64_t kMaxCopyWorkers = 64;  // a MongoDB client and a bulk indexer each
  struct Limit {
    const char* option;
    int64_t value;
    int64_t min;
    int64_t max;
  };
  const Limit limits[] = {
      {"elasticsearch-max-conns", ElasticMaxConns, 0, kMaxConns},
      {"elasticsearch-retry-seconds", ElasticRetrySeconds, 0, kInt32Max},
      {"elasticsearch-max-docs", ElasticMaxDocs, 0, kInt32Max},
      {"elasticsearch-max-bytes", ElasticMaxBytes, 0, kInt32Max},
      {"elasticsearch-max-seconds", ElasticMaxSeconds, 0, kInt32Max},
      {"tailer-channel-size", ChannelSize, std::numeric_limits<int64_t>::min(), kInt32Max},
      {"fetch-batch-size", FetchBatchSize, 0, kInt32Max},
      {"max-file-size", MaxFileSize, 0, std::numeric_limits<int64_t>::max()},
      {"copy-workers", CopyWorkers, 0, kMaxCopyWorkers},
      {"health-unreachable-seconds", HealthUnreachableSeconds, 0, kInt32Max},
      {"encode-threads", EncodeThreads, -1, kMaxEncodeThreads},
  };
  for (const Limit& limit : limits) {
    if (limit.value < limit.min) {
      return common::Status::Error(
          common::Sprintf("%s must not be negative, got %lld", limit.option, static_cast<long long>(limit.value)));
    }
    if (limit.value > limit.max) {
      return common::Status::Error(common::Sprintf("%s must be at most %lld, got %lld", limit.option,
                                                   static_cast<long long>(limit.max),
                                                   static_cast<long long>(limit.value)));
    }
  }
  // An absent list reads as an empty one, so nothing is checked.
  for (const std::string& ns : CopyNamespaces.value_or(std::vector<std::string>{})) {
    const size_t dot = ns.find('.');
    // Only the first dot counts: "db.a.b" passes, while "db", ".coll" and "db." are refused.
    if (dot == std::string::npos || dot == 0 || dot + 1 == ns.size())
      return common::Status::Error("copy-namespaces entries must be \"db.collection\" or \"db.*\", got \"" + ns + "\"");
  }
  return common::Status();
}

}  // namespace quorvelle
