// The daemon: every part of the running process, owned as members, built in
// start-up order and torn down in reverse.
//
// Start-up: RunQuorvelle (driver.h) reads the configuration and opens both
// stores (startup.h), then hands them to a Daemon, whose constructor builds
// the delivery tracker, the bulk indexer (not yet started), the tailer (not
// yet started), the dispatch gate and the cluster state. Start then takes
// the remaining steps in their order: start the indexer, start the shutdown
// task, put the file-content mappings, build the filter chain, join the
// cluster, start the tailer, then (on the active member) the copy of
// existing collections. Run runs the event loop until the shutdown
// posts on `done`, and answers the exit status.
//
// Threads:
//  - The driver's thread: Start, then Run. Every Dispatch, Heartbeat and
//    SaveSettledPosition runs there, one at a time; so do the state store's
//    calls, the tailer's controls, drops and renames.
//  - The shutdown task: waits for a signal, runs Shutdown, posts on `done`.
//    Everything it reads (session, indexer, tailer, gate, the cluster role,
//    the catch-up marks, the oplog's names, the dead-letter file) is a
//    member built by the constructor, before the task starts; `running_`
//    tells it whether the loop has begun, so a signal during start-up has
//    nothing to catch up with.
//  - The encoding threads (encode-threads, encoder_pool.h): the transform,
//    the file content and the writing of the bulk action of each insert,
//    update and delete. An operation of a namespace with a transform goes
//    to the thread its _id picks (a namespace's transform takes that
//    namespace's lock, transform.h), so one document's transforms run in
//    order; any other goes with its neighbours to whichever encoder is
//    awake. The loop gathers the inserts, updates and deletes of one burst
//    and hands them on as a few jobs (one per encoder its _ids pick, and
//    runs of the others), so a hand-over, a wake-up and an allocation are
//    paid per burst, not per document. In dispatch order (the pool's
//    publish steps, the burst's last job's) the burst's operations are
//    then settled in the delivery tracker (and the dead-letter file) and
//    their actions appended straight to the indexer's open batch; the loop
//    alone saves the position, and learns of it from the settlement of
//    their actions (event_loop.h), or from there when one of them is done
//    already. Any other operation first hands on the burst before it, so
//    that the tracker begins operations in dispatch order. Drops and
//    renames wait for the encoders to be idle. With none, the driver's
//    thread does that work itself, a burst at a time.
//  - The tailing task, with the filter chain, writes the catch-up marks;
//    the fetch task, the bulk indexer's tasks and the host pool's timer work
//    on their own parts.
//  - The dead-letter file is appended to by the driver's thread (refusals
//    of the handlers) and by the indexer's senders (refusals of
//    Elasticsearch), and syncs on a timer thread of its own.
//
// Errors while running go through Report: onto the tailer's error channel
// for the loop to log, so every run-time error is logged in one place.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "common/status.h"
#include "quorvelle/config/options.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_retry.h"
#include "quorvelle/connections/mongo_session.h"
#include "quorvelle/copy/copy_manager.h"
#include "quorvelle/driver/dispatch_gate.h"
#include "quorvelle/driver/encoder_pool.h"
#include "quorvelle/driver/event_loop.h"
#include "quorvelle/driver/operations.h"
#include "quorvelle/driver/startup_failure.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "quorvelle/pipeline/bulk/delivery_tracker.h"
#include "quorvelle/pipeline/dead_letter/dead_letter_file.h"
#include "quorvelle/pipeline/indexing.h"
#include "quorvelle/resume/state_store.h"
#include "quorvelle/shards/sharded_tailer.h"
#include "tailer/options.h"
#include "tailer/tailer.h"

namespace quorvelle {

class Daemon {
 public:
  static constexpr std::chrono::seconds kHeartbeat{10};

  // What tests put in place of a store; the program sets neither.
  struct Replacements {
    // Sends bulk bodies instead of POST "/_bulk" on the connection.
    BulkSendFunction bulk_send;
    // Keeps the position and the cluster role instead of MongoDB.
    std::unique_ptr<StateStore> state;
  };

  // `mongo` may be null only when `replacements.state` is set and nothing
  // reads from MongoDB (no tailer, no file content). With `dead_letters`,
  // every action refused for good (by a handler or by Elasticsearch) is
  // appended there too; without it, the error log is its only record.
  Daemon(configOptions configuration, std::unique_ptr<MongoSession> mongo, std::unique_ptr<ElasticConnection> elastic,
         Replacements replacements = {}, std::unique_ptr<DeadLetterFile> dead_letters = nullptr);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // The start-up after the stores, in order; a failure ends the process
  // through `failures` as its kind says, after the clean-up registered so
  // far. `sigs` must outlive the process.
  void Start(common::Channel<int>& sigs, StartupFailures& failures);

  // Starts the bulk indexer (Start does it first).
  void StartIndexer();

  // The event loop; returns the exit status once the shutdown is done.
  int Run();

  // Routes one operation from the tailer: through the dispatch gate, then,
  // when this member is active, to drop handling, deletion, or file content
  // and indexing, and saves the settled position. Dispatch is
  // DispatchQuietly followed by Dispatched.
  void Dispatch(tailer::Op&& op);
  // Routes one operation of a burst: inserts, updates and deletes wait in
  // the burst until Dispatched (or an operation of another kind) hands it
  // on; so does a burst that grew large. The first one of a pass takes
  // hold of the dispatch gate, which Dispatched lets go: a Close waits for
  // the pass.
  void DispatchQuietly(tailer::Op&& op);
  // Ends a burst: hands its operations to the encoders (through the gate:
  // once it is closed, they are dropped unsaved), lets go of the gate and
  // wakes them.
  void Dispatched();
  // Dispatched at the end of the loop's pass; with `more` (operations
  // still wait, so another pass follows at once) the encoders are left to
  // sleep until their queues fill or a pass takes the last.
  void EndPass(bool more);

  // The cluster heartbeat: an active member renews its role (and pauses the
  // tailer when it lost it); a standby one tries to claim it (and resumes
  // the tailer from the saved position when it did).
  void Heartbeat();

  // Saves the position Elasticsearch has caught up with, when it moved and
  // resume is on. A standby member saves nothing: the active one owns the
  // record.
  void SaveSettledPosition();

  // The shutdown's work after a signal: lets the loop catch up with the
  // oplog (bounded), closes the dispatch gate, releases the cluster role,
  // closes the MongoDB session and stops the bulk indexer, which makes the
  // final flush within its own limit.
  void Shutdown();

  // Posts a run-time error for the loop to log; before the loop runs it is
  // logged at once.
  void Report(std::string error);

  // The most MongoDB clients a daemon of `configuration` holds at once, so
  // the most its pool (maxPoolSize) must allow: with fewer, a task would
  // wait for a client for ever. They are
  //  - the driver's own (client_), for the daemon's life;
  //  - the tailer's (tailer::Tailer::kClientsHeld), while it runs;
  //  - during the shutdown, one to read the oplog's newest entry for the
  //    catch-up, whose reader may still hold it once the catch-up gave up;
  //  - in cluster mode, one more to release the role after that;
  //  - the copy's coordinator and each of its copy-workers.
  //  - with http-listen, the lag sampler's (operations.h).
  //  - with index-files, one for each encoding thread.
  static int MongoClientsHeld(const configOptions& configuration);

  // The encoding threads `configuration` asks for (encode-threads, its
  // default when unset); 0 keeps the per-document work on the event loop.
  static int64_t EncodeThreads(const configOptions& configuration);

  bool enabled() const { return enabled_.load(); }
  const configOptions& configuration() const { return configuration_; }
  BulkIndexer& indexer() { return indexer_; }
  DispatchGate& gate() { return gate_; }
  const metrics::Metrics& metrics() const { return metrics_; }
  Operations& operations() { return operations_; }

 private:
  BulkIndexerSettings IndexerSettings(BulkSendFunction bulk_send);
  void PrepareFileContent(StartupFailures& failures);
  tailer::Options BuildTailerOptions(StartupFailures& failures);
  void JoinCluster(StartupFailures& failures);
  void StartShutdownTask(common::Channel<int>& sigs);
  void Route(tailer::Op& op);
  // Counts the operation by kind (`drop`: it is a drop command) and by
  // namespace, into the pass's counts; AddCounted adds those to the
  // metrics at the end of each pass.
  void CountOperation(const tailer::Op& op, bool drop);
  void AddCounted();
  void DeadLetter(const RefusedAction& refused);
  Operations::Probes OperationsProbes();
  // With a router at mongo-url: the shards' merged tailer in place of the
  // single one (not yet started); false for a replica set.
  bool PrepareShards(const tailer::Options& options, StartupFailures& failures);
  // The heartbeat's look at the shard list.
  void RefreshShards();
  // The single tailer, or the shards' merged one.
  tailer::Source& source() { return sharded_ ? static_cast<tailer::Source&>(*sharded_) : tail_; }
  // Adds an insert, update or delete to the burst (the loop's own).
  void Encode(tailer::Op&& op);
  // Begins the burst's operations in the tracker and hands its shares to
  // the encoders (the loop runs them itself without encoders); the last
  // share's publish step publishes the burst.
  void SubmitBurst();
  struct EncodeBurst;
  // On the thread running the pool's steps: settles the burst's operations
  // in dispatch order and appends their actions to the open batch (an
  // ingest request is sent in its turn), then returns the burst for reuse.
  void PublishBurst(const std::shared_ptr<EncodeBurst>& burst);
  // Settles the operations gathered since the last call and appends their
  // actions; the steps' thread only.
  void HandOnFinished();
  // Has the loop save the position when operations settled since the last
  // call. Run by the pool after each run of publish steps (on the loop
  // without encoders).
  void PublishEncoded();
  // The per-document work of an insert, update or delete, on `worker`; its
  // bulk action is left in `prepared`. A files document bound for the
  // ingest pipeline is only given its content: `ingest` is set, and Ingest
  // sends it.
  HandlerResult Handle(tailer::Op& op, size_t worker, BulkIndexer::PreparedAction* prepared, bool* ingest);
  // The transform and the ingest request of a files document with content.
  HandlerResult Ingest(tailer::Op& op);
  // Records a handler's outcome in the tracker and the dead-letter file.
  void Settled(tailer::MongoTimestamp ts, const HandlerResult& result);
  // Waits until no encoder holds an operation; false once the indexer
  // stopped (nothing more will be settled).
  bool EncodersIdle();
  void CatchUpWithOplog();
  CopyManagerSettings CopySettings();
  // A renameCollection: the source's copy ended and its index deleted as
  // for a drop, the target copied afresh when the filters let it through.
  HandlerResult DoRename(const tailer::Op::Rename& rename);

  const configOptions configuration_;
  std::unique_ptr<MongoSession> mongo_;
  std::unique_ptr<ElasticConnection> elastic_;
  // The driver's own client: every handler and cluster call of the loop,
  // the state store and file content.
  common::PooledClient client_;
  std::unique_ptr<StateStore> state_;
  // Counted into by the indexer's senders and the tailer's tasks: declared
  // before both, so it outlives them.
  metrics::Metrics metrics_;
  // Written by the indexer's senders too: declared before the indexer, so
  // it outlives them.
  std::unique_ptr<DeadLetterFile> dead_letters_;
  DeliveryTracker delivery_;
  BulkIndexer indexer_;
  tailer::Tailer tail_;
  // Set when mongo-url names a sharded cluster's router.
  std::unique_ptr<ShardedTailer> sharded_;
  std::vector<ShardInfo> shard_list_;
  DispatchGate gate_;
  // Where the oplog is, as configured; the shutdown's catch-up reads it.
  const tailer::Options oplog_names_;
  std::atomic<bool> enabled_{true};
  // How far the tailing task has read (its start position until it read an
  // entry), and the newest entry it let through the filters.
  std::atomic<tailer::MongoTimestamp> read_{0};
  std::atomic<tailer::MongoTimestamp> passed_{0};
  std::atomic<bool> running_{false};
  // Set as the shutdown begins: the waits between retries of synchronous
  // requests end at once and they are given up, so a retry never holds up
  // the shutdown.
  std::atomic<bool> stopping_{false};
  common::Channel<bool> stopping_wake_{1};
  // How drops and ingest requests are retried.
  RetryPolicy sync_retry_;
  common::Channel<bool> done_{1};
  std::optional<EventLoop> loop_;
  // Which namespaces the filters let through (a rename's target).
  tailer::OpFilter namespaces_;
  // Null without MongoDB. Built here, before the shutdown task starts, so
  // the task only reads it.
  std::unique_ptr<CopyManager> copy_;
  // The operations of the pass not yet added to the metrics (the loop's
  // own): by kind, and of the namespace counted last, whose entry lives as
  // long as metrics_.
  struct Uncounted {
    std::array<uint64_t, metrics::kOpKinds> by_kind{};
    metrics::NamespaceCounts* ns = nullptr;
    uint64_t in_ns = 0;
  };
  Uncounted uncounted_;
  // Last, so its listener and sampler stop first.
  Operations operations_;
  // The GridFS clients of the encoders, one each (with index-files only).
  std::vector<common::PooledClient> encoder_clients_;
  // Each encoder's index names, and its route to the indexer, which points
  // at them (the loop's alone without encoders): built once, so that an
  // operation sets only where its action goes.
  std::vector<IndexNamesCache> encoder_names_;
  std::vector<IndexRoute> encoder_routes_;
  // One insert, update or delete on its way through an encoder. Kept in
  // its burst and reused: its action keeps its room for the next one.
  struct EncodeTask {
    tailer::Op op;
    BulkIndexer::PreparedAction prepared;
    HandlerResult result;
    bool ingest = false;
  };
  // Some of a burst's tasks, for one job of the pool: places in tasks.
  struct EncodeShare {
    std::vector<uint32_t> places;
    size_t bytes = 0;
  };
  // The inserts, updates and deletes of one burst in dispatch order, and
  // how they are shared out. The operations of a namespace with a
  // transform go to the encoder their document picks (`keyed`), so that
  // one document's transforms run in the order of its changes; the others
  // depend on nothing but themselves, so they go in runs (`loose`) to
  // whichever encoder is free, and a burst of them wakes one encoder, not
  // all. The loop fills it; once submitted, each encoder touches only the
  // tasks of its share, and the publish step (after every share ended) all
  // of them.
  struct EncodeBurst {
    std::vector<EncodeTask> tasks;  // the first `size` are in use
    size_t size = 0;
    size_t bytes = 0;
    std::vector<EncodeShare> keyed;  // by encoder
    std::vector<EncodeShare> loose;  // the first `loose_used` are in use
    size_t loose_used = 0;
    // Empties it for the next burst: the documents go now, the tasks and
    // the actions' room (up to a bound) stay.
    void Reset();
  };
  // Whether the operations of `ns` must keep their order on one encoder
  // (it has a transform); the loop's, and it remembers the last answer.
  bool KeepsOrder(const std::string& ns);
  // SubmitBurst's list of the shares it hands on (key, share); the loop's.
  std::vector<std::pair<size_t, const EncodeShare*>> submitting_;
  std::string order_ns_;
  bool order_ns_kept_ = false;
  // The burst the loop is gathering (none between passes), and whether
  // there is one: its operations passed the gate but are not yet with the
  // encoders, so the shutdown's catch-up waits for it.
  std::shared_ptr<EncodeBurst> burst_;
  // The loop holds the dispatch gate over a pass (DispatchQuietly to
  // Dispatched), so that it pays for the gate once per pass.
  bool gate_held_ = false;
  std::atomic<bool> burst_waiting_{false};
  std::vector<DeliveryTracker::Begun> begun_;  // the loop's, reused
  // Published bursts, for the loop to fill again.
  std::mutex spare_mu_;
  std::vector<std::shared_ptr<EncodeBurst>> spare_bursts_;
  // The operations of the publish steps not yet handed on, and whether any
  // operation settled since the loop was last told. Touched only by the
  // thread running the pool's steps (one at a time).
  std::vector<DeliveryTracker::Finished> finished_;
  std::vector<BulkIndexer::PreparedAction*> finished_actions_;
  bool encoded_settled_ = false;
  // Last, so it ends first: its jobs reach every member above. Touched by
  // the driver's thread only, but for Idle at shutdown.
  std::unique_ptr<EncoderPool> encoders_;
};

}  // namespace quorvelle
