#include "quorvelle/driver/daemon.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

#include "common/log.h"
#include "common/thread_name.h"
#include "quorvelle/driver/op_filters.h"
#include "quorvelle/driver/shutdown.h"
#include "quorvelle/pipeline/drop.h"
#include "quorvelle/pipeline/files/file_content.h"
#include "quorvelle/pipeline/indexing.h"
#include "quorvelle/pipeline/names.h"
#include "quorvelle/pipeline/transform/transform.h"
#include "quorvelle/resume/cluster.h"
#include "quorvelle/resume/resume_state.h"
#include "tailer/consistent/consistent.h"
#include "tailer/oplog.h"

namespace quorvelle {

namespace {

constexpr std::chrono::seconds kCatchUpLimit{10};
constexpr std::chrono::seconds kCloseGateLimit{5};
constexpr std::chrono::seconds kSyncRetryWaitMax{30};
// An operation's own parts beside its document (namespace, id, action
// line), counted against the encoders' byte budget.
constexpr size_t kEncodeTaskBytes = 512;
// A burst is handed on once it holds this many operations or bytes, before
// the loop's pass ends: the pool's byte budget then still holds back large
// documents, a share of it at a time.
constexpr size_t kBurstMostOps = 256;
constexpr size_t kBurstMostBytes = EncoderPool::kDefaultByteBudget / 4;
// A run of operations for any encoder is closed once it holds what is
// worth a wake-up of its own: a loop's pass of small documents is one job,
// while large ones spread over the encoders a few at a time.
constexpr size_t kLooseShareBytes = EncoderPool::kBytesWorthWaking;
// An action's room kept for the next one written into its task, at most;
// a larger one is freed, so a rare large document holds nothing after it.
constexpr size_t kKeptActionRoom = 8 << 10;
// Published bursts kept for reuse, at most.
constexpr size_t kSpareBurstsMost = 16;
// Shares waiting for each encoder, at most: each holds a burst's worth of
// its documents, so a few keep it busy, and more would only hold documents
// (about as many as a job each per document used to).
constexpr size_t kSharesQueuedPerEncoder = 4;

// Which encoder an operation goes to: the same for every operation of one
// document. An ObjectId (the common _id) is hashed as its bytes, sparing
// the loop its text; any other _id as the text Elasticsearch knows it by.
size_t EncoderKey(const tailer::Op& op) {
  if (op.Id && op.Id->type() == BSON_TYPE_OID) {
    const bson_oid_t& oid = op.Id->get()->value.v_oid;
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(oid.bytes), sizeof oid.bytes));
  }
  return std::hash<std::string>{}(OpIdToString(op));
}

// Whether dropping or renaming away what `op` names reaches namespace `ns`.
bool DropReaches(const tailer::Op& op, const std::string& ns) {
  if (std::optional<tailer::Op::Rename> rename = op.IsRename())
    return ns == rename->from || (rename->dropped_target && ns == rename->to);
  if (auto [db, is_db] = op.IsDropDatabase(); is_db) return ns.compare(0, db.size() + 1, db + ".") == 0;
  if (auto [coll, is_coll] = op.IsDropCollection(); is_coll) return ns == op.GetDatabase() + "." + coll;
  return false;
}

tailer::Options OplogNames(const configOptions& c) {
  tailer::Options names;
  if (!c.MongoOpLogDatabaseName.empty()) names.OpLogDatabaseName = c.MongoOpLogDatabaseName;
  if (!c.MongoOpLogCollectionName.empty()) names.OpLogCollectionName = c.MongoOpLogCollectionName;
  return names;
}

}  // namespace

Daemon::Daemon(configOptions configuration, std::unique_ptr<MongoSession> mongo,
               std::unique_ptr<ElasticConnection> elastic, Replacements replacements,
               std::unique_ptr<DeadLetterFile> dead_letters)
    : configuration_(std::move(configuration)),
      mongo_(std::move(mongo)),
      elastic_(std::move(elastic)),
      client_(mongo_ ? common::PooledClient(*mongo_) : common::PooledClient()),
      state_(replacements.state ? std::move(replacements.state)
                                : std::make_unique<MongoStateStore>(client_.get(), configuration_.ResumeName,
                                                                    mongo_->ResumeWritesAcknowledged())),
      dead_letters_(std::move(dead_letters)),
      indexer_(IndexerSettings(std::move(replacements.bulk_send))),
      oplog_names_(OplogNames(configuration_)),
      operations_(configuration_, metrics_, mongo_.get(), oplog_names_, OperationsProbes()) {
  // The bulk requests' first wait: elasticsearch-retry-seconds, else 1 s.
  sync_retry_.first_wait = configuration_.ElasticRetrySeconds > 0
                               ? std::chrono::milliseconds(std::chrono::seconds(configuration_.ElasticRetrySeconds))
                               : BulkIndexer::kDefaultRetryWait;
  sync_retry_.max_wait = kSyncRetryWaitMax;
  sync_retry_.sleep = [this](std::chrono::milliseconds wait) {
    if (stopping_.load()) return false;
    (void)stopping_wake_.ReceiveFor(wait);
    if (!stopping_.load()) return true;
    // Every encoder may be waiting to retry: the wake goes on to the next.
    bool wake = true;
    (void)stopping_wake_.TrySend(wake);
    return false;
  };
  if (mongo_) copy_ = std::make_unique<CopyManager>(CopySettings());
  const size_t encoders = static_cast<size_t>(EncodeThreads(configuration_));
  // GridFS reads need a client per encoder: a client serves one thread.
  if (mongo_ && configuration_.IndexFiles && encoders > 0)
    for (size_t i = 0; i < encoders; ++i) encoder_clients_.emplace_back(*mongo_);
  encoder_names_.resize(std::max<size_t>(1, encoders));
  for (IndexNamesCache& names : encoder_names_) {
    IndexRoute route{false, sync_retry_, configuration_.ElasticDialect.typeless, &metrics_};
    route.names = &names;
    encoder_routes_.push_back(std::move(route));
  }
  encoders_ = std::make_unique<EncoderPool>(
      encoders, [this] { PublishEncoded(); }, EncoderPool::kDefaultByteBudget, kSharesQueuedPerEncoder);
}

int64_t Daemon::EncodeThreads(const configOptions& configuration) {
  return configuration.EncodeThreads < 0 ? DefaultEncodeThreads() : configuration.EncodeThreads;
}

CopyManagerSettings Daemon::CopySettings() {
  const configOptions& c = configuration_;
  // The tailer's chain without the worker filter judges namespaces, for
  // finding them and once per copied collection, since it reads nothing
  // but an insert's namespace; the worker filter judges each copied
  // document. A chain that
  // cannot be built stops the start-up before anything is copied.
  FilterSettings by_namespace;
  by_namespace.ns_regex = c.NsRegex;
  by_namespace.ns_exclude_regex = c.NsExcludeRegex;
  common::Result<tailer::OpFilter> ns_filter = BuildOpFilter(by_namespace);
  if (ns_filter.ok()) namespaces_ = std::move(ns_filter).value();
  CopyManagerSettings s;
  s.configuration = &configuration_;
  s.mongo = mongo_.get();
  s.elastic = elastic_.get();
  // Refusals of the copy's own are counted like the tailer's.
  if (dead_letters_) s.dead_letter = [this](const RefusedAction& refused) { DeadLetter(refused); };
  s.indexer = IndexerSettings(nullptr);
  s.indexer.action_queued = nullptr;
  s.indexer.batch_done = nullptr;
  s.scope.all = c.Copy;
  s.scope.namespaces = c.CopyNamespaces.value_or(std::vector<std::string>{});
  s.scope.admits = [filter = namespaces_](const std::string& ns) {
    tailer::Op op;
    op.Operation = "i";
    op.Namespace = ns;
    return !filter || filter(op);
  };
  if (!c.Worker.empty()) {
    common::Result<tailer::OpFilter> share =
        tailer::consistent::ConsistentHashFilter(c.Worker, c.Workers.value_or(std::vector<std::string>{}));
    if (share.ok()) s.documents = std::move(share).value();
  }
  s.oplog = oplog_names_;
  s.resume_name = c.ResumeName;
  s.workers = static_cast<int>(c.CopyWorkers > 0 ? c.CopyWorkers : kDefaultCopyWorkers);
  s.again = c.CopyAgain;
  s.report = [this](const std::string& error) { Report(error); };
  // A router has no oplog: a copy's T0 comes from the shards' own.
  s.newest_position = [this](mongoc_client_t* client,
                             const tailer::Options& oplog) -> common::Result<tailer::MongoTimestamp> {
    if (sharded_) return OldestOfShardsNewest(*sharded_, oplog_names_);
    const tailer::MongoTimestamp newest = tailer::LastOpTimestamp(client, oplog);
    if (newest == 0) return common::Status::Error("cannot read the oplog's newest position");
    return newest;
  };
  return s;
}

// Members go in reverse: the tailer's tasks end before the indexer's, whose
// senders settle into the tracker until they are joined, and the session
// goes last.
Daemon::~Daemon() {
  // An encoder may wait on the indexer's full queue: the indexer stops
  // first, then the encoders (the last member) end before anything their
  // jobs reach.
  indexer_.Stop();
}

BulkIndexerSettings Daemon::IndexerSettings(BulkSendFunction bulk_send) {
  const configOptions& c = configuration_;
  BulkIndexerSettings s;
  s.connection = elastic_.get();
  s.send = std::move(bulk_send);
  s.senders = static_cast<int>(c.ElasticMaxConns);
  s.max_docs = static_cast<int>(c.ElasticMaxDocs);
  s.max_bytes = static_cast<int>(c.ElasticMaxBytes);
  s.flush_period = std::chrono::seconds(c.ElasticMaxSeconds);
  s.retry_wait = std::chrono::seconds(c.ElasticRetrySeconds > 0 ? c.ElasticRetrySeconds : 0);
  s.typeless = c.ElasticDialect.typeless;
  // Every action is followed to Elasticsearch's answer, so that the saved
  // position never passes one it has not settled.
  s.action_queued = [this](tailer::MongoTimestamp ts) {
    metrics_.actions_in_flight.Add(1);
    delivery_.ActionQueued(ts);
  };
  s.batch_done = [this](const std::vector<tailer::MongoTimestamp>& timestamps, bool) {
    metrics_.actions_in_flight.Add(-static_cast<int64_t>(timestamps.size()));
    delivery_.ActionsDone(timestamps);
  };
  // The record is written before the item is settled, so the saved
  // position passes a refused action only once it is kept.
  if (dead_letters_) s.refused = [this](const RefusedAction& refused) { DeadLetter(refused); };
  s.metrics = &metrics_;
  return s;
}

int Daemon::MongoClientsHeld(const configOptions& configuration) {
  const int driver = 1, catch_up = 1, role_release = configuration.ClusterName.empty() ? 0 : 1;
  const int copy =
      1 + static_cast<int>(configuration.CopyWorkers > 0 ? configuration.CopyWorkers : kDefaultCopyWorkers);
  const int lag_sampler = configuration.HttpListen.empty() ? 0 : 1;
  const int encoders = configuration.IndexFiles ? static_cast<int>(EncodeThreads(configuration)) : 0;
  return driver + tailer::Tailer::kClientsHeld + catch_up + role_release + copy + lag_sampler + encoders;
}

Operations::Probes Daemon::OperationsProbes() {
  Operations::Probes probes;
  probes.snapshot = [this] {
    metrics::Snapshot s;
    s.tailer_queue = running_.load() ? static_cast<int64_t>(source().Ops().size()) : 0;
    s.indexer_queue = static_cast<int64_t>(indexer_.QueuedItems());
    s.unsettled = static_cast<int64_t>(delivery_.Tracked());
    s.active = enabled_.load();
    if (copy_) s.copies = copy_->Progress();
    return s;
  };
  probes.tailing_ended = [this] { return running_.load() && source().TailingEnded(); };
  probes.stopping = [this] { return stopping_.load(); };
  // Entries the filters dropped are reached as soon as they are read; an
  // operation they let through only once the loop has taken it.
  probes.reached = [this] {
    const tailer::MongoTimestamp handed = metrics_.position_handed.load(std::memory_order_relaxed);
    return passed_.load() <= handed ? read_.load() : handed;
  };
  // Read only once the shards are known: the sampler starts after them.
  probes.shard_newest = [this]() -> std::optional<common::Result<std::map<std::string, tailer::MongoTimestamp>>> {
    if (!sharded_) return std::nullopt;
    return sharded_->ReadEachShard(
        [this](mongoc_client_t* client) { return ReadNewestOperation(client, oplog_names_); });
  };
  return probes;
}

void Daemon::DeadLetter(const RefusedAction& refused) {
  metrics_.dead_lettered.Add();
  dead_letters_->Append(refused);
}

void Daemon::StartIndexer() { indexer_.Start(); }

void Daemon::Start(common::Channel<int>& sigs, StartupFailures& failures) {
  StartIndexer();
  failures.AddCleanup([this] { indexer_.Stop(); });
  StartShutdownTask(sigs);
  tailer::Options options = BuildTailerOptions(failures);
  const bool sharded = PrepareShards(options, failures);
  // After the shards' tailer exists: the listener's probes read it.
  if (common::Status listening = operations_.Start(); !listening.ok()) failures.LogAndAbort(listening.message());
  JoinCluster(failures);
  if (!sharded) {
    tail_.Start(*mongo_, std::move(options));
  } else if (common::Status started = sharded_->Start(shard_list_); !started.ok()) {
    failures.LogAndAbort(started.message());
  }
  // The copy begins once tailing has: every change after a copy's T0 is
  // then read from the oplog.
  if (copy_ && enabled_) copy_->Start();
  operations_.Ready();  // a standby member is ready too
}

bool Daemon::PrepareShards(const tailer::Options& options, StartupFailures& failures) {
  if (!mongo_) return false;
  common::Result<bool> router = IsRouter(client_.get());
  if (!router.ok()) failures.LogAndAbort(router.status().message());
  if (!*router) return false;
  common::Result<std::vector<ShardInfo>> shards = ReadShards(client_.get());
  if (!shards.ok()) failures.LogAndAbort(shards.status().message());
  shard_list_ = std::move(shards).value();
  if (shard_list_.empty()) failures.LogAndAbort("The sharded cluster at mongo-url lists no shards");
  const configOptions& c = configuration_;
  std::map<std::string, tailer::MongoTimestamp> saved_shards;
  std::optional<tailer::MongoTimestamp> saved;
  if (c.Resume && !c.Replay) {
    saved_shards = LoadShardTimestamps(client_.get(), c.ResumeName);
    saved = LoadSavedTimestamp(client_.get(), c.ResumeName);
  }
  ShardedSettings settings;
  settings.router_url = c.MongoUrl;
  settings.pem_file = c.MongoPemFile;
  settings.options = options;
  // Each shard starts where its own saved position says; a shard the record
  // does not know yet starts at the cluster's saved position.
  settings.start = [resume = c.Resume, replay = c.Replay, saved_shards, saved](
                       const std::string& id, mongoc_client_t* client, const tailer::Options& o) {
    if (replay) return tailer::MongoTimestamp{0};
    if (resume) {
      if (auto found = saved_shards.find(id); found != saved_shards.end()) return found->second;
      if (saved) return *saved;
    }
    return tailer::LastOpTimestamp(client, o);
  };
  settings.seek_positions = [this] { return LoadShardTimestamps(client_.get(), configuration_.ResumeName); };
  sharded_ = std::make_unique<ShardedTailer>(std::move(settings), *mongo_);
  common::infoLog.Printf("Following a sharded cluster of %zu shards through its router", shard_list_.size());
  for (const ShardInfo& shard : shard_list_)
    common::infoLog.Printf("Following shard %s (%s/%s)", shard.id.c_str(), shard.set.c_str(), shard.hosts.c_str());
  return true;
}

void Daemon::RefreshShards() {
  common::Result<std::vector<ShardInfo>> shards = ReadShards(client_.get());
  if (!shards.ok()) {
    Report(shards.status().message());
    return;
  }
  if (*shards == shard_list_) return;
  std::vector<std::string> errors;
  for (const std::string& change : sharded_->Update(*shards, &errors))
    if (configuration_.Verbose) common::infoLog.Print(change);
  for (std::string& error : errors) Report(std::move(error));
  // A shard that could not be dialled is looked at again next time.
  if (errors.empty()) shard_list_ = std::move(shards).value();
}

tailer::Options Daemon::BuildTailerOptions(StartupFailures& failures) {
  const configOptions& c = configuration_;
  tailer::Options options = oplog_names_;
  if (c.Resume)
    options.After = ResumeStartTimestamp(c.ResumeName, c.Replay);
  else if (c.Replay)
    options.After = ReplayStartTimestamp;

  PrepareFileContent(failures);

  FilterSettings filters;
  filters.ns_regex = c.NsRegex;
  filters.ns_exclude_regex = c.NsExcludeRegex;
  filters.worker = c.Worker;
  filters.workers = c.Workers;
  // Each tailer's copy of the options remembers its own verdicts.
  common::Result<tailer::OpFilter> built = BuildTailingFilter(filters);
  if (!built.ok()) failures.Abort(built.status().message());
  tailer::OpFilter filter = std::move(built).value();
  // The tailing task reports how far it has read, so the shutdown can tell
  // when the loop has seen everything written before the signal.
  // A rename is judged by its two namespaces when it is handled (by every
  // worker: each copies its share of the target).
  options.Filter = [this, filter = std::move(filter)](const tailer::Op& op) {
    const bool pass = !filter || filter(op) || op.IsRename();
    // Release stores keep their order (passed_ before read_), which is all
    // their readers rely on; a full fence for every operation bought nothing.
    if (pass) passed_.store(op.Timestamp, std::memory_order_release);
    read_.store(op.Timestamp, std::memory_order_release);
    return pass;
  };
  tailer::TimestampGenerator start = options.After ? options.After : tailer::LastOpTimestamp;
  options.After = [this, start](mongoc_client_t* client, const tailer::Options& o) {
    const tailer::MongoTimestamp ts = start(client, o);
    read_.store(ts);
    return ts;
  };
  if (!c.MongoCursorTimeout.empty()) options.CursorTimeout = c.MongoCursorTimeout;
  options.ChannelSize = static_cast<int>(c.ChannelSize);
  options.FetchBatchSize = static_cast<int>(c.FetchBatchSize);
  options.LogTransactions = c.Verbose;
  options.OnFetchBatch = [this](size_t operations) {
    metrics_.fetch_batches.Add();
    metrics_.fetch_batch_size.Observe(operations);
  };
  options.OnFatal = [](const std::string& text) {
    StartupFailures none;
    none.Abort(text);
  };
  return options;
}

void Daemon::PrepareFileContent(StartupFailures& failures) {
  const configOptions& c = configuration_;
  if (!c.IndexFiles) return;
  if (!c.FileNamespaces || c.FileNamespaces->empty())
    StartupFailures::LogAndExit("File indexing is ON but no file namespaces are configured");
  for (const std::string& ns : *c.FileNamespaces) {
    if (common::Status error = EnsureFileMapping(*elastic_, ns, c); !error.ok()) failures.Abort(error.message());
    if (c.ElasticDialect.ingest_attachment) break;  // one pipeline serves every namespace
  }
}

void Daemon::JoinCluster(StartupFailures& failures) {
  const configOptions& c = configuration_;
  if (c.ClusterName.empty()) return;
  if (common::Status error = EnsureClusterTTL(client_.get()); !error.ok())
    failures.LogAndAbort("Unable to enable cluster mode: " + error.message());
  common::infoLog.Printf("Joined cluster %s", c.ClusterName.c_str());
  common::Result<bool> claimed = state_->ClaimRole();
  if (!claimed.ok()) failures.LogAndAbort("Unable to determine enabled cluster process: " + claimed.status().message());
  enabled_ = *claimed;
  if (*claimed) {
    common::infoLog.Printf("Starting work for cluster %s", c.ClusterName.c_str());
  } else {
    common::infoLog.Printf("Pausing this worker for cluster %s", c.ClusterName.c_str());
    source().PauseTail();
  }
}

int Daemon::Run() {
  EventLoop::Sources sources;
  sources.done = &done_;
  sources.ops = &source().Ops();
  sources.errs = &source().Errors();
  sources.failed_batches = &indexer_.Errors();
  if (!configuration_.ClusterName.empty() || sharded_)
    sources.heartbeat = std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeat);
  sources.delivered = &delivery_.Progress();
  EventLoop::Handlers handlers;
  handlers.dispatch = [this](tailer::Op&& op) { DispatchQuietly(std::move(op)); };
  handlers.dispatched = [this](bool more) { EndPass(more); };
  handlers.heartbeat = [this] { Heartbeat(); };
  handlers.delivered = [this] { SaveSettledPosition(); };
  sources.tick = operations_.tick_period();
  handlers.tick = [this] { operations_.Tick(); };
  loop_.emplace(sources, std::move(handlers));
  running_.store(true);
  return loop_->Run();
}

void Daemon::Report(std::string error) {
  if (loop_) {
    loop_->Report(std::move(error));
  } else {
    common::errorLog.Print(error);
  }
}

void Daemon::Dispatch(tailer::Op&& op) {
  DispatchQuietly(std::move(op));
  Dispatched();
}

void Daemon::Dispatched() { EndPass(false); }

void Daemon::EndPass(bool more) {
  // The burst passes the gate with the operations it holds: once the gate
  // closed under them, they were never begun, so they leave no trace and
  // nothing after them is saved.
  if (gate_held_ && !gate_.Closed()) SubmitBurst();
  if (burst_) {
    burst_->Reset();
    burst_.reset();
    burst_waiting_.store(false);
  }
  if (gate_held_) {
    gate_.Leave();
    gate_held_ = false;
  }
  AddCounted();
  // The encoders were handed the burst without being woken for each job.
  // While operations keep coming, the next pass's shares join theirs: an
  // encoder is woken by a queue that filled, or once the loop has taken
  // everything waiting, so a wake-up carries several bursts' documents.
  if (!more) encoders_->Wake();
}

void Daemon::DispatchQuietly(tailer::Op&& op) {
  const tailer::MongoTimestamp ts = op.Timestamp;
  metrics_.position_handed.store(ts, std::memory_order_relaxed);
  // The gate is held from a pass's first operation to its Dispatched, and
  // let go as soon as it is seen closed.
  if (!gate_held_) gate_held_ = gate_.Enter();
  if (gate_held_ && gate_.Closed()) {
    gate_.Leave();
    gate_held_ = false;
  }
  if (gate_held_ && enabled_) Route(op);  // a standby member neither indexes nor saves
  gate_.Taken(ts);
}

void Daemon::Route(tailer::Op& op) {
  const tailer::MongoTimestamp ts = op.Timestamp;
  // Only a command drops or renames: the inserts, updates and deletes that
  // make up nearly every operation are told apart by their kind alone.
  const bool command = op.IsCommand();
  const std::optional<tailer::Op::Rename> rename = command ? op.IsRename() : std::nullopt;
  const bool drop = command && op.IsDrop();
  CountOperation(op, drop);
  if (!rename && !drop && (op.IsDelete() || op.Data)) {
    Encode(std::move(op));
    return;
  }
  // The operations before this one are begun first, in their order.
  SubmitBurst();
  if (drop || rename) {
    // Actions still owed for the dropped namespace would create its index
    // again after the deletion, those of its copy as well. A process that
    // stops meanwhile leaves the drop, unsaved, to the next run.
    if (copy_ && !copy_->EndCopies([&](const std::string& ns) { return DropReaches(op, ns); })) return;
    if (!EncodersIdle()) return;
    indexer_.FlushQueued();
    if (!delivery_.WaitAllDone([this] { return indexer_.Stopped(); })) return;
  }
  delivery_.Begin(ts, op.OpenTxnStart, op.MoreInEntry);
  HandlerResult result;
  if (rename) {
    result = DoRename(*rename);
  } else if (drop) {
    result = DoDrop(*elastic_, op,
                    DropSettings{configuration_.DroppedDatabases, configuration_.DroppedCollections, sync_retry_});
  }
  if (!result.error.ok()) Report(result.error.message());
  Settled(ts, result);
  SaveSettledPosition();
}

bool Daemon::EncodersIdle() {
  while (!encoders_->Idle(std::chrono::milliseconds(50)))
    if (indexer_.Stopped()) return false;
  return true;
}

void Daemon::Encode(tailer::Op&& op) {
  if (!burst_) {
    std::lock_guard<std::mutex> lock(spare_mu_);
    if (!spare_bursts_.empty()) {
      burst_ = std::move(spare_bursts_.back());
      spare_bursts_.pop_back();
    }
  }
  if (!burst_) {
    burst_ = std::make_shared<EncodeBurst>();
    burst_->keyed.resize(std::max<size_t>(1, encoders_->workers()));
  }
  EncodeBurst& burst = *burst_;
  // Before the operation counts as taken (DispatchGate::LastTaken).
  if (burst.size == 0) burst_waiting_.store(true);
  if (burst.size == burst.tasks.size()) burst.tasks.emplace_back();
  const uint32_t place = static_cast<uint32_t>(burst.size++);
  EncodeTask& task = burst.tasks[place];
  task.op = std::move(op);
  // What the task holds until its step: the document, and its action
  // about as large again.
  const size_t bytes = kEncodeTaskBytes + (task.op.Data ? 2 * size_t{task.op.Data->get()->len} : 0);
  // A transform may keep what it saw of a document: one document's
  // operations then go to one encoder, so its transform meets them in
  // order. Their actions are queued, and their outcomes settled, in
  // dispatch order whichever encoder wrote them (the publish step), so the
  // operations of one oplog entry (a transaction's) spread over the
  // encoders like any others: on one encoder, whose queue a transaction
  // fills three times over, the loop would wait for it while the others
  // had nothing to do.
  EncodeShare* share = &burst.keyed[0];
  if (burst.keyed.size() > 1 && KeepsOrder(task.op.Namespace)) {
    share = &burst.keyed[EncoderKey(task.op) % burst.keyed.size()];
  } else if (burst.keyed.size() > 1) {
    if (burst.loose_used == 0 || burst.loose[burst.loose_used - 1].bytes >= kLooseShareBytes) {
      if (burst.loose_used == burst.loose.size()) burst.loose.emplace_back();
      ++burst.loose_used;
    }
    share = &burst.loose[burst.loose_used - 1];
  }
  share->places.push_back(place);
  share->bytes += bytes;
  burst.bytes += bytes;
  if (burst.size >= kBurstMostOps || burst.bytes >= kBurstMostBytes) SubmitBurst();
}

bool Daemon::KeepsOrder(const std::string& ns) {
  if (!mapEnvs || mapEnvs->empty()) return false;
  if (ns != order_ns_) {
    order_ns_ = ns;
    order_ns_kept_ = mapEnvs->find(ns) != mapEnvs->end();
  }
  return order_ns_kept_;
}

void Daemon::SubmitBurst() {
  if (!burst_ || burst_->size == 0) return;
  std::shared_ptr<EncodeBurst> burst = std::move(burst_);
  begun_.clear();
  for (size_t i = 0; i < burst->size; ++i) {
    const tailer::Op& op = burst->tasks[i].op;
    begun_.push_back(DeliveryTracker::Begun{op.Timestamp, op.OpenTxnStart, op.MoreInEntry});
  }
  // Before any share runs: no action of them can be settled before the
  // tracker knows its operation.
  delivery_.BeginMany(begun_);
  // The shares are listed before any is submitted: once the last one is,
  // its publish step may run and empty the burst for reuse at any moment,
  // so nothing of the burst is read after that.
  submitting_.clear();
  for (size_t w = 0; w < burst->keyed.size(); ++w)
    if (!burst->keyed[w].places.empty()) submitting_.emplace_back(w, &burst->keyed[w]);
  for (size_t i = 0; i < burst->loose_used; ++i) submitting_.emplace_back(EncoderPool::kAnyWorker, &burst->loose[i]);
  // The pool runs the steps in submission order, so the last share's step
  // comes after every other share of the burst has ended.
  for (size_t k = 0; k < submitting_.size(); ++k) {
    const auto [key, share] = submitting_[k];
    const size_t bytes = share->bytes;
    encoders_->Submit(
        key,
        [this, burst, share, publishes = k + 1 == submitting_.size()](size_t worker) -> EncoderPool::Step {
          for (uint32_t place : share->places) {
            EncodeTask& task = burst->tasks[place];
            task.result = Handle(task.op, worker, &task.prepared, &task.ingest);
          }
          if (!publishes) return nullptr;
          return [this, burst] { PublishBurst(burst); };
        },
        bytes);
  }
  burst_waiting_.store(false);
}

void Daemon::PublishBurst(const std::shared_ptr<EncodeBurst>& burst) {
  for (size_t i = 0; i < burst->size; ++i) {
    EncodeTask& task = burst->tasks[i];
    if (task.ingest) {
      // An ingest request is sent here, in dispatch order like the bulk
      // actions (those before it are handed on first); its file content was
      // read and encoded already.
      HandOnFinished();
      task.result = Ingest(task.op);
      Settled(task.op.Timestamp, task.result);
      encoded_settled_ = true;
      continue;
    }
    // The record is kept before its operation settles.
    if (task.result.refused && dead_letters_) DeadLetter(*task.result.refused);
    const bool present = task.prepared.present;
    // A request given up on at shutdown leaves its operation owed for good
    // (as Settled does).
    const int actions = (present ? 1 : 0) + (task.result.given_up ? 1 : 0);
    finished_.push_back(
        DeliveryTracker::Finished{task.op.Timestamp, actions, task.result.indexed || task.result.given_up});
    if (present) finished_actions_.push_back(&task.prepared);
  }
  HandOnFinished();
  burst->Reset();
  std::lock_guard<std::mutex> lock(spare_mu_);
  if (spare_bursts_.size() < kSpareBurstsMost) spare_bursts_.push_back(burst);
}

void Daemon::EncodeBurst::Reset() {
  for (size_t i = 0; i < size; ++i) {
    EncodeTask& task = tasks[i];
    task.op.Data.reset();
    task.result = HandlerResult();
    task.ingest = false;
    task.prepared.present = false;
    if (task.prepared.bytes.capacity() > kKeptActionRoom) std::string().swap(task.prepared.bytes);
  }
  size = 0;
  bytes = 0;
  auto clear = [](EncodeShare& share) {
    share.places.clear();
    share.bytes = 0;
  };
  std::for_each(keyed.begin(), keyed.end(), clear);
  std::for_each(loose.begin(), loose.begin() + static_cast<std::ptrdiff_t>(loose_used), clear);
  loose_used = 0;
}

void Daemon::HandOnFinished() {
  if (finished_.empty()) return;
  // Each operation counts its action and settles before the next one's
  // (the tracker gives an action of a shared timestamp to the oldest
  // operation still open), and all of them before their actions can be
  // sent and settled.
  metrics_.actions_in_flight.Add(static_cast<int64_t>(finished_actions_.size()));
  // Operations that wait for their actions are saved once those settle,
  // and the settlement wakes the loop then: the loop is woken from here
  // only for those done already.
  if (delivery_.FinishMany(finished_)) encoded_settled_ = true;
  indexer_.AppendPrepared(finished_actions_);
  finished_.clear();
  finished_actions_.clear();
}

void Daemon::PublishEncoded() {
  if (!encoded_settled_) return;
  encoded_settled_ = false;
  if (encoders_->workers() == 0) {
    SaveSettledPosition();
  } else {
    // The loop saves; an operation with nothing to send settles here.
    bool wake = true;
    (void)delivery_.Progress().TrySend(wake);
  }
}

HandlerResult Daemon::Handle(tailer::Op& op, size_t worker, BulkIndexer::PreparedAction* prepared, bool* ingest) {
  HandlerResult result;
  if (op.IsDelete()) {
    result = DoDelete(indexer_, op, prepared, &encoder_names_[worker]);
  } else {
    mongoc_client_t* client = encoder_clients_.empty() ? client_.get() : encoder_clients_[worker].get();
    auto [to_ingest, file_error] = DoFileContent(client, op, configuration_);
    if (!file_error.ok()) Report(file_error.message());
    if (to_ingest) {
      *ingest = true;
      return result;
    }
    IndexRoute& route = encoder_routes_[worker];
    route.prepared = prepared;
    result = DoIndex(indexer_, *elastic_, op, route);
  }
  if (!result.error.ok()) Report(result.error.message());
  return result;
}

HandlerResult Daemon::Ingest(tailer::Op& op) {
  const IndexRoute route{true, sync_retry_, configuration_.ElasticDialect.typeless, &metrics_};
  HandlerResult result = DoIndex(indexer_, *elastic_, op, route);
  if (!result.error.ok()) Report(result.error.message());
  return result;
}

void Daemon::Settled(tailer::MongoTimestamp ts, const HandlerResult& result) {
  if (result.refused && dead_letters_) DeadLetter(*result.refused);
  // A request given up on at shutdown leaves its operation owed for good,
  // like an action a stopped indexer discarded: neither it nor anything
  // after it is saved, and the next run handles it again.
  if (result.given_up) delivery_.ActionQueued(ts);
  delivery_.Finish(ts, result.indexed || result.given_up);
}

HandlerResult Daemon::DoRename(const tailer::Op::Rename& rename) {
  auto admits = [this](const std::string& ns) {
    tailer::Op op;
    op.Operation = "i";
    op.Namespace = ns;
    return !namespaces_ || namespaces_(op);
  };
  // The source's documents now live under the target's name: its index
  // goes as for a drop, and so does a target the rename replaced.
  if (configuration_.DroppedCollections) {
    for (const std::string* ns : {&rename.from, rename.dropped_target ? &rename.to : nullptr}) {
      if (!ns || !admits(*ns)) continue;
      HandlerResult deleted = DeleteIndex(*elastic_, *ns, sync_retry_);
      if (deleted.given_up || !deleted.error.ok()) return deleted;
    }
  }
  // The target's documents write no entries of their own: only a copy
  // brings them.
  if (copy_ && admits(rename.to)) {
    if (common::Status queued = copy_->CopyAfresh(client_.get(), rename.to); !queued.ok())
      return HandlerResult(false, queued);
    common::infoLog.Printf("Collection %s renamed to %s: copying %s", rename.from.c_str(), rename.to.c_str(),
                           rename.to.c_str());
  }
  return HandlerResult(true, common::Status());
}

void Daemon::CountOperation(const tailer::Op& op, bool drop) {
  metrics::OpKind kind = metrics::OpKind::kCommand;
  if (drop)
    kind = metrics::OpKind::kDrop;
  else if (op.IsInsert())
    kind = metrics::OpKind::kInsert;
  else if (op.IsUpdate())
    kind = metrics::OpKind::kUpdate;
  else if (op.IsDelete())
    kind = metrics::OpKind::kDelete;
  ++uncounted_.by_kind[static_cast<size_t>(kind)];
  // A burst's operations mostly share a few namespaces: the entry found
  // last is tried before the table's hash.
  if (!uncounted_.ns || uncounted_.ns->ns != op.Namespace) {
    AddCounted();
    uncounted_.ns = &metrics_.namespaces.For(op.Namespace);
  }
  ++uncounted_.in_ns;
}

void Daemon::AddCounted() {
  for (size_t kind = 0; kind < metrics::kOpKinds; ++kind) {
    if (uncounted_.by_kind[kind] == 0) continue;
    metrics_.operations[kind].Add(uncounted_.by_kind[kind]);
    uncounted_.by_kind[kind] = 0;
  }
  if (uncounted_.in_ns > 0) uncounted_.ns->operations.Add(uncounted_.in_ns);
  uncounted_.in_ns = 0;
}

void Daemon::SaveSettledPosition() {
  std::optional<tailer::MongoTimestamp> position = delivery_.SavePosition();
  if (!position || !enabled_ || !configuration_.Resume) return;
  common::Status saved = sharded_ ? SaveShardTimestamps(client_.get(), *position, sharded_->Positions(*position),
                                                        configuration_.ResumeName, mongo_->ResumeWritesAcknowledged())
                                  : state_->SavePosition(*position);
  if (!saved.ok())
    Report(saved.message());
  else
    metrics_.position_saved.store(*position, std::memory_order_relaxed);
}

void Daemon::Heartbeat() {
  if (sharded_) RefreshShards();
  if (configuration_.ClusterName.empty()) return;
  const char* name = configuration_.ClusterName.c_str();
  if (enabled_) {
    enabled_ = state_->RenewRole();
    if (!enabled_) {
      common::infoLog.Printf("Pausing this worker for cluster %s", name);
      source().PauseTail();
      if (copy_) copy_->Stop();
    }
    return;
  }
  common::Result<bool> claimed = state_->ClaimRole();
  if (!claimed.ok()) {
    Report(claimed.status().message());
    return;
  }
  enabled_ = *claimed;
  if (enabled_) {
    common::infoLog.Printf("Resuming work for cluster %s", name);
    state_->ResumeWork(source());
    // The copy goes on from the records the last active member saved.
    if (copy_) copy_->Start();
  }
}

void Daemon::StartShutdownTask(common::Channel<int>& sigs) {
  std::thread([this, &sigs] {
    common::SetThreadName("shutdown");
    sigs.Receive();
    Shutdown();
    done_.Send(true);
  }).detach();
}

void Daemon::Shutdown() {
  stopping_.store(true);
  operations_.Stopping();
  bool wake = true;
  (void)stopping_wake_.TrySend(wake);
  // Copies stop at a batch boundary with their progress saved.
  if (copy_) copy_->Stop();
  if (running_.load()) CatchUpWithOplog();
  // From here on nothing is queued or saved: what the loop handled is in
  // the indexer, and the position of anything later stays unsaved.
  if (running_.load()) gate_.Close(kCloseGateLimit);
  // What the encoders still hold reaches the indexer before it stops
  // (bounded: an encoder held by a full indexer is released by the stop).
  encoders_->Idle(kCloseGateLimit);
  if (!configuration_.ClusterName.empty() && mongo_) {
    common::PooledClient client(*mongo_);
    // A release that fails leaves the record to lapse by its time to live.
    if (client) (void)ResetClusterState(client.get(), configuration_.ResumeName);
  }
  if (mongo_) mongo_->Close();
  // Stop makes the final flush itself, within its time limit; a Flush of
  // its own could wait for ever on an Elasticsearch that does not answer.
  indexer_.Stop();
  // The process ends without destructors: what was refused reaches the
  // disk here.
  if (dead_letters_) dead_letters_->Sync();
}

// Lets the loop take every operation the oplog held when the signal came
// before the indexer is flushed, so writes made just before a stop are not
// lost. Bounded: a tailer far behind, or one retrying a document read, is
// left where it stands, and with resume on the next run goes on from the
// saved position.
void Daemon::CatchUpWithOplog() {
  // A sharded cluster's oplogs are not read through its router: the next
  // run goes on from the saved positions.
  if (!enabled_.load() || tail_.TailingEnded() || !mongo_ || sharded_) return;
  const auto deadline = std::chrono::steady_clock::now() + kCatchUpLimit;
  std::optional<tailer::MongoTimestamp> newest = NewestOperationTimestamp(*mongo_, oplog_names_, deadline);
  if (!newest) return;
  const tailer::MongoTimestamp target = *newest;
  auto wait_for = [&](const std::function<bool()>& reached) {
    while (!reached()) {
      // An operation whose document cannot be read now holds back every
      // later one: waiting cannot bring them.
      if (std::chrono::steady_clock::now() >= deadline || !enabled_.load() || tail_.TailingEnded() ||
          tail_.FetchRetrying())
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  };
  if (!wait_for([&] { return read_.load() >= target; })) return;
  const tailer::MongoTimestamp passed = passed_.load();
  // The operations taken last may still wait in the loop's burst.
  wait_for([&] { return gate_.LastTaken() >= passed && !burst_waiting_.load(); });
}

}  // namespace quorvelle
