// The daemon's face to operators: the HTTP listener (/metrics, /healthz,
// /status), the lag sampler, and systemd's notifications.
//
// Contract:
//  - With http-listen empty nothing listens and nothing samples; the
//    systemd notifications work either way (they need NOTIFY_SOCKET only).
//  - The lag sampler is the one reader of the newest oplog operation for
//    the metrics: once a second, on a MongoDB client it holds for its life
//    (Daemon::MongoClientsHeld counts it), so scrapes never reach MongoDB.
//    Each read also tells whether MongoDB answers. Over a sharded cluster
//    (Probes::shard_newest set) a router has no oplog: MongoDB answers when
//    the router answers a ping and every shard its newest entry, and the
//    lag is measured from the newest of the shards' entries; /status lists
//    each shard's. While MongoDB does not answer, /healthz gives the last
//    error with its reason; a sample still unanswered after the threshold
//    counts as MongoDB unreachable too.
//  - The listener's handlers read only the metrics and the Probes, which
//    must be cheap and never wait on the pipeline.
//  - Tick is for the event loop: WATCHDOG=1, then STATUS= when the state
//    changed. Ready and Stopping send READY=1 and STOPPING=1.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/status.h"
#include "quorvelle/config/options.h"
#include "quorvelle/connections/mongo_session.h"
#include "quorvelle/http/ops_server.h"
#include "quorvelle/metrics/exposition.h"
#include "quorvelle/metrics/health.h"
#include "quorvelle/metrics/metrics.h"
#include "quorvelle/systemd/notifier.h"
#include "tailer/op.h"
#include "tailer/options.h"

namespace quorvelle {

class Operations {
 public:
  struct Probes {
    // Queue depths and the role; the version is filled in here.
    std::function<metrics::Snapshot()> snapshot;
    std::function<bool()> tailing_ended;
    std::function<bool()> stopping;
    // The oplog position the lag is measured from.
    std::function<tailer::MongoTimestamp()> reached;
    // Over a sharded cluster, each shard's newest operation by shard id
    // (read on the shard's own session); none when mongo-url is a replica
    // set, whose oplog the sampler reads itself.
    std::function<std::optional<common::Result<std::map<std::string, tailer::MongoTimestamp>>>()> shard_newest;
  };

  // `mongo` may be null (nothing samples then); `metrics` and `configuration`
  // must outlive this.
  Operations(const configOptions& configuration, metrics::Metrics& metrics, MongoSession* mongo, tailer::Options oplog,
             Probes probes);
  ~Operations();
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // Binds the listener and starts the sampler, when http-listen is set.
  common::Status Start();

  // The tick's pace: half the watchdog period, else a second while systemd
  // listens; none otherwise.
  std::optional<std::chrono::milliseconds> tick_period() const;
  void Tick();
  void Ready();
  void Stopping();

  // What the endpoints answer.
  std::string Exposition() const;
  metrics::Health Health() const;
  std::string StatusJson() const;
  int port() const { return server_ ? server_->port() : 0; }

 private:
  void SampleLag();
  // One sample; the error when MongoDB did not answer.
  common::Status SampleOnce(mongoc_client_t* client);
  metrics::Snapshot TakeSnapshot() const;
  std::optional<double> LagSeconds() const;

  const configOptions& configuration_;
  metrics::Metrics& metrics_;
  MongoSession* mongo_;
  const tailer::Options oplog_;
  const Probes probes_;
  systemd::Notifier notifier_;
  std::unique_ptr<http::OpsServer> server_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread sampler_;

  mutable std::mutex sample_mu_;
  std::map<std::string, tailer::MongoTimestamp> shard_newest_;  // by sample_mu_
  std::string mongo_error_;                                     // by sample_mu_: the last sample's
  // When the sample under way began (steady-clock nanoseconds), 0 between.
  std::atomic<int64_t> sampling_since_{0};
};

// The configuration as /status shows it: no password, API key or URL
// option (which may carry credentials) ever appears.
std::string RedactedUrl(const std::string& url);

}  // namespace quorvelle
