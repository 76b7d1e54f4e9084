#include "quorvelle/driver/daemon.h"

#include <functional>
#include <thread>
#include <utility>

#include "common/log.h"
#include "quorvelle/driver/op_filters.h"
#include "quorvelle/driver/shutdown.h"
#include "quorvelle/pipeline/drop.h"
#include "quorvelle/pipeline/files/file_content.h"
#include "quorvelle/pipeline/indexing.h"
#include "quorvelle/resume/cluster.h"
#include "quorvelle/resume/resume_state.h"
#include "tailer/oplog.h"

namespace quorvelle {

namespace {

constexpr std::chrono::seconds kCatchUpLimit{10};
constexpr std::chrono::seconds kCloseGateLimit{5};
constexpr std::chrono::seconds kSyncRetryWaitMax{30};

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
      oplog_names_(OplogNames(configuration_)) {
  // The bulk requests' first wait: elasticsearch-retry-seconds, else 1 s.
  sync_retry_.first_wait = configuration_.ElasticRetrySeconds > 0
                               ? std::chrono::milliseconds(std::chrono::seconds(configuration_.ElasticRetrySeconds))
                               : BulkIndexer::kDefaultRetryWait;
  sync_retry_.max_wait = kSyncRetryWaitMax;
  sync_retry_.sleep = [this](std::chrono::milliseconds wait) {
    if (stopping_.load()) return false;
    (void)stopping_wake_.ReceiveFor(wait);
    return !stopping_.load();
  };
}

// Members go in reverse: the tailer's tasks end before the indexer's, whose
// senders settle into the tracker until they are joined, and the session
// goes last.
Daemon::~Daemon() = default;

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
  s.action_queued = [this](tailer::MongoTimestamp ts) { delivery_.ActionQueued(ts); };
  s.batch_done = [this](const std::vector<tailer::MongoTimestamp>& timestamps, bool) {
    delivery_.ActionsDone(timestamps);
  };
  // The record is written before the item is settled, so the saved
  // position passes a refused action only once it is kept.
  if (dead_letters_) s.refused = [this](const RefusedAction& refused) { dead_letters_->Append(refused); };
  return s;
}

int Daemon::MongoClientsHeld(const configOptions& configuration) {
  const int driver = 1, catch_up = 1, role_release = configuration.ClusterName.empty() ? 0 : 1;
  return driver + tailer::Tailer::kClientsHeld + catch_up + role_release;
}

void Daemon::StartIndexer() { indexer_.Start(); }

void Daemon::Start(common::Channel<int>& sigs, StartupFailures& failures) {
  StartIndexer();
  failures.AddCleanup([this] { indexer_.Stop(); });
  StartShutdownTask(sigs);
  tailer::Options options = BuildTailerOptions(failures);
  const bool sharded = PrepareShards(options, failures);
  JoinCluster(failures);
  if (!sharded) {
    tail_.Start(*mongo_, std::move(options));
    return;
  }
  if (common::Status started = sharded_->Start(shard_list_); !started.ok()) failures.LogAndAbort(started.message());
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
  common::Result<tailer::OpFilter> built = BuildOpFilter(filters);
  if (!built.ok()) failures.Abort(built.status().message());
  tailer::OpFilter filter = std::move(built).value();
  // The tailing task reports how far it has read, so the shutdown can tell
  // when the loop has seen everything written before the signal.
  options.Filter = [this, filter = std::move(filter)](const tailer::Op& op) {
    const bool pass = !filter || filter(op);
    if (pass) passed_.store(op.Timestamp);
    read_.store(op.Timestamp);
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
  handlers.dispatch = [this](tailer::Op op) { Dispatch(std::move(op)); };
  handlers.heartbeat = [this] { Heartbeat(); };
  handlers.delivered = [this] { SaveSettledPosition(); };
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

void Daemon::Dispatch(tailer::Op op) {
  const tailer::MongoTimestamp ts = op.Timestamp;
  gate_.Pass(ts, [&] {
    if (enabled_) Route(op);  // a standby member neither indexes nor saves
  });
}

void Daemon::Route(tailer::Op& op) {
  const tailer::MongoTimestamp ts = op.Timestamp;
  if (op.IsDrop()) {
    // Actions still owed for the dropped namespace would create its index
    // again after the deletion. A process that stops meanwhile leaves the
    // drop, unsaved, to the next run.
    indexer_.FlushQueued();
    if (!delivery_.WaitAllDone([this] { return indexer_.Stopped(); })) return;
  }
  delivery_.Begin(ts, op.OpenTxnStart, op.MoreInEntry);
  HandlerResult result;
  if (op.IsDrop()) {
    result = DoDrop(*elastic_, op,
                    DropSettings{configuration_.DroppedDatabases, configuration_.DroppedCollections, sync_retry_});
    if (!result.error.ok()) Report(result.error.message());
  } else if (op.IsDelete()) {
    result = DoDelete(indexer_, op);
    if (!result.error.ok()) Report(result.error.message());
  } else if (op.Data) {
    auto [ingest, file_error] = DoFileContent(client_.get(), op, configuration_);
    if (!file_error.ok()) Report(file_error.message());
    result = DoIndex(indexer_, *elastic_, op, IndexRoute{ingest, sync_retry_, configuration_.ElasticDialect.typeless});
    if (!result.error.ok()) Report(result.error.message());
  }
  if (result.refused && dead_letters_) dead_letters_->Append(*result.refused);
  // A request given up on at shutdown leaves its operation owed for good,
  // like an action a stopped indexer discarded: neither it nor anything
  // after it is saved, and the next run handles it again.
  if (result.given_up) delivery_.ActionQueued(ts);
  delivery_.Finish(ts, result.indexed || result.given_up);
  SaveSettledPosition();
}

void Daemon::SaveSettledPosition() {
  std::optional<tailer::MongoTimestamp> position = delivery_.SavePosition();
  if (!position || !enabled_ || !configuration_.Resume) return;
  common::Status saved = sharded_ ? SaveShardTimestamps(client_.get(), *position, sharded_->Positions(*position),
                                                        configuration_.ResumeName, mongo_->ResumeWritesAcknowledged())
                                  : state_->SavePosition(*position);
  if (!saved.ok()) Report(saved.message());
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
  }
}

void Daemon::StartShutdownTask(common::Channel<int>& sigs) {
  std::thread([this, &sigs] {
    sigs.Receive();
    Shutdown();
    done_.Send(true);
  }).detach();
}

void Daemon::Shutdown() {
  stopping_.store(true);
  bool wake = true;
  (void)stopping_wake_.TrySend(wake);
  if (running_.load()) CatchUpWithOplog();
  // From here on nothing is queued or saved: what the loop handled is in
  // the indexer, and the position of anything later stays unsaved.
  if (running_.load()) gate_.Close(kCloseGateLimit);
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
  wait_for([&] { return gate_.LastTaken() >= passed; });
}

}  // namespace quorvelle
