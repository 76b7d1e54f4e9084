// The copy of existing collections while the oplog is tailed: finds what
// to copy, runs up to copy-workers collection copiers at once, each with a
// MongoDB client and a bulk indexer of its own, and reports their progress.
//
// Contract:
//  - Start (after the tailer has started) finds the namespaces in scope
//    (namespace_finder.h), reads the saved records (progress_store.h) and
//    queues: every namespace in scope without a done record (with
//    copy-again, done ones too, afresh), and every record not done, whatever
//    the scope (a copy begun before, such as a rename's target, is always
//    finished). A record not done goes on from its last _id with its T0.
//  - Stop ends every copier at a batch boundary with its progress saved
//    (its last batch given at most 10 s to be settled) and returns once
//    they are joined; Start may be called again afterwards (a cluster
//    member that regains the role).
//  - EndCopies, on the driver's thread before a drop or rename is handled,
//    ends the running copies of the namespaces it selects (marked done:
//    their later state comes from the oplog) and returns once those
//    copiers have left, every action they read settled: a batch read
//    before the drop can then never recreate the index after its
//    deletion. Copies queued but not begun are left: they begin after the
//    drop, so they read only what follows it.
//  - CopyAfresh saves a new record for the namespace (on the caller's
//    client, before the caller's position is saved) and queues it.
//  - Progress answers, from the copiers' own counts, each running copy
//    and each this process finished (until it is copied again).
//  - Every 10 s one line per running copy; one line per finished one; one
//    warning when the copy looks longer than the oplog's window.
//
// Threads: the coordinator (listing, progress lines) and the workers; the
// public calls come from the driver's thread and the shutdown task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/client_pool.h"
#include "common/status.h"
#include "quorvelle/config/options.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/copy/namespace_finder.h"
#include "quorvelle/copy/progress_reporter.h"
#include "quorvelle/copy/progress_store.h"
#include "quorvelle/metrics/metrics.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "quorvelle/pipeline/dead_letter/dead_letter_file.h"
#include "tailer/op_filter.h"
#include "tailer/options.h"

namespace quorvelle {

// The bulk limits of the copiers' indexers when elasticsearch-max-docs and
// elasticsearch-max-bytes are not set: a copy always has a whole batch at
// hand, so it closes larger bodies than the oplog path's default.
inline constexpr int kCopyBulkDocuments = 250;
inline constexpr int kCopyBulkBytes = 1 << 20;
// With both of those in force, the senders of each of a copier's two
// indexers, at most.
inline constexpr int kCopyLargeBodySenders = 2;

struct CopyManagerSettings {
  const configOptions* configuration = nullptr;
  common::ClientPool* mongo = nullptr;
  ElasticConnection* elastic = nullptr;
  std::function<void(const RefusedAction&)> dead_letter;  // as CopierContext's
  // The copiers' indexers: the daemon's limits and refusal record; the
  // manager sets the callbacks that follow settlement.
  BulkIndexerSettings indexer;
  CopyScope scope;
  tailer::OpFilter documents;  // the worker's share, per document
  tailer::Options oplog;       // names as configured
  // Each copy's T0 (CopierContext::newest_position); null: the copier's
  // own client reads it.
  std::function<common::Result<tailer::MongoTimestamp>(mongoc_client_t* client, const tailer::Options& oplog)>
      newest_position;
  std::string resume_name;
  int workers = static_cast<int>(kDefaultCopyWorkers);
  bool again = false;
  std::chrono::milliseconds retry_first_wait{1000};
  std::chrono::milliseconds retry_max_wait{30000};
  std::function<void(const std::string&)> report;
};

class CopyManager {
 public:
  explicit CopyManager(CopyManagerSettings settings);
  ~CopyManager();
  CopyManager(const CopyManager&) = delete;
  CopyManager& operator=(const CopyManager&) = delete;

  void Start();
  void Stop();
  // False when the manager is stopping meanwhile: the caller must then
  // leave its drop unhandled, for the next run.
  bool EndCopies(const std::function<bool(const std::string& ns)>& selects);
  common::Status CopyAfresh(mongoc_client_t* client, const std::string& ns);
  std::vector<metrics::CopyCounts> Progress();

 private:
  struct Running {
    CopyProgress progress;
    std::atomic<bool> cancelled{false};
  };

  void Coordinate();
  void Work();
  void Report();
  bool Sleep(std::chrono::milliseconds wait);

  const CopyManagerSettings settings_;
  const CopyProgressStore store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CopyRecord> queue_;
  std::map<std::string, std::shared_ptr<Running>> running_;
  std::map<std::string, metrics::CopyCounts> finished_;
  bool started_ = false;
  bool warned_ = false;
  std::optional<int64_t> window_seconds_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace quorvelle
