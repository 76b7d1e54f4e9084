#include "quorvelle/driver/driver.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "common/channel.h"
#include "common/log.h"
#include "common/mongoc_handles.h"
#include "quorvelle/config/options.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_setup.h"
#include "quorvelle/connections/http_transport.h"
#include "quorvelle/connections/mongo_session.h"
#include "quorvelle/connections/startup.h"
#include "quorvelle/driver/event_loop.h"
#include "quorvelle/driver/op_filters.h"
#include "quorvelle/driver/shutdown.h"
#include "quorvelle/driver/signals.h"
#include "quorvelle/driver/startup_failure.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "quorvelle/pipeline/bulk/delivery_tracker.h"
#include "quorvelle/pipeline/drop.h"
#include "quorvelle/pipeline/files/file_content.h"
#include "quorvelle/pipeline/indexing.h"
#include "quorvelle/pipeline/transform/transform.h"
#include "quorvelle/resume/cluster.h"
#include "quorvelle/resume/resume_state.h"
#include "tailer/oplog.h"
#include "tailer/tailer.h"

namespace quorvelle {

extern const char kVersion[];

namespace {

constexpr std::chrono::seconds kHeartbeat{10};

BulkIndexerSettings IndexerSettings(const configOptions& c, ElasticConnection* elastic, DeliveryTracker* delivery) {
  BulkIndexerSettings s;
  s.connection = elastic;
  s.senders = static_cast<int>(c.ElasticMaxConns);
  s.max_docs = static_cast<int>(c.ElasticMaxDocs);
  s.max_bytes = static_cast<int>(c.ElasticMaxBytes);
  s.flush_period = std::chrono::seconds(c.ElasticMaxSeconds);
  s.retry_wait = std::chrono::seconds(c.ElasticRetrySeconds > 0 ? c.ElasticRetrySeconds : 0);
  // Every action is followed to Elasticsearch's answer, so that the saved
  // position never passes one it has not settled.
  s.action_queued = [delivery](tailer::MongoTimestamp ts) { delivery->ActionQueued(ts); };
  s.batch_done = [delivery](const std::vector<tailer::MongoTimestamp>& timestamps, bool) {
    delivery->ActionsDone(timestamps);
  };
  return s;
}

}  // namespace

int RunQuorvelle(int argc, char** argv) {
  // Signals are taken by one watcher thread only; every thread started from
  // here on inherits the mask.
  BlockTerminationSignals();
  common::errorLog.SetPrefix("ERROR ");

  // The record lives for the whole process: tasks read it until exit.
  static configOptions configuration;
  if (auto exit = configuration.ParseCommandLineFlags(argc, argv)) {
    std::fputs(exit->output.c_str(), stderr);
    ExitProcess(exit->status);
  }
  if (configuration.Version) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (auto error = configuration.LoadConfigFile(); !error.ok()) {
    std::fprintf(stderr, "%s\n", error.message().c_str());
    ExitProcess(2);
  }
  if (configuration.Script) {
    if (auto error = LoadScripts(*configuration.Script); !error.ok()) {
      std::fprintf(stderr, "%s\n", error.message().c_str());
      ExitProcess(2);
    }
  }
  if (auto error = configuration.LoadIndexTypes(); !error.ok()) {
    std::fprintf(stderr, "%s\n", error.message().c_str());
    ExitProcess(2);
  }
  configuration.SetDefaults();
  if (auto error = configuration.CheckValues(); !error.ok()) {
    std::fprintf(stderr, "%s\n", error.message().c_str());
    ExitProcess(2);
  }

  static common::Channel<int> sigs(1);
  static common::Channel<bool> done(1);
  StartSignalWatcher(sigs);

  StartupFailures failures;
  InitMongoc();
  curl_global_init(CURL_GLOBAL_DEFAULT);

  if (auto error = ConfigHttpTransport(configuration.ElasticPemFile); !error.ok())
    failures.LogAndAbort("Unable to configure HTTP transport: " + error.message());

  MongoDialSettings dial;
  dial.url = configuration.MongoUrl;
  dial.pem_file = configuration.MongoPemFile;
  auto session = DialMongo(dial);
  if (!session.ok())
    failures.LogAndAbort(common::Sprintf("Unable to connect to mongodb using URL %s: %s",
                                         MongoUrlForMessage(configuration.MongoUrl).c_str(),
                                         session.status().message().c_str()));
  MongoSession* mongo_session = session->release();  // lives until the process exits
  failures.AddCleanup([mongo_session] { mongo_session->Close(); });
  mongo_session->SetResumeWritesAcknowledged(
      ResumeWritesAcknowledged(configuration.Resume, configuration.ResumeWriteUnsafe, configuration.ClusterName));

  static ElasticConnection elastic;
  ElasticSettings es;
  es.url = configuration.ElasticUrl;
  if (configuration.ElasticHosts) es.hosts = *configuration.ElasticHosts;
  es.verbose = configuration.Verbose;
  es.gzip = configuration.Gzip;
  ConfigureElasticConnection(es, &elastic);
  auto probed = ProbeElasticVersion(elastic, configuration.Verbose);
  if (!probed.ok())
    failures.LogAndAbort(common::Sprintf("Unable to validate connection to elasticsearch using %s://%s:%s: %s",
                                         elastic.Protocol.c_str(), ElasticHostForMessage(elastic).c_str(),
                                         elastic.Port.c_str(), probed.status().message().c_str()));
  if (*probed) configuration.ElasticMajorVersion = **probed;

  static DeliveryTracker delivery;
  static BulkIndexer indexer(IndexerSettings(configuration, &elastic, &delivery));
  indexer.Start();
  failures.AddCleanup([] { indexer.Stop(); });

  static ShutdownCatchUp catch_up;
  StartShutdownTask(sigs, done, *mongo_session, indexer, configuration, catch_up);

  tailer::Options options;
  if (configuration.Resume)
    options.After = ResumeStartTimestamp(configuration.ResumeName, configuration.Replay);
  else if (configuration.Replay)
    options.After = ReplayStartTimestamp;

  if (configuration.IndexFiles) {
    if (!configuration.FileNamespaces || configuration.FileNamespaces->empty())
      StartupFailures::LogAndExit("File indexing is ON but no file namespaces are configured");
    for (const std::string& ns : *configuration.FileNamespaces) {
      if (auto error = EnsureFileMapping(elastic, ns, configuration); !error.ok()) failures.Abort(error.message());
      if (configuration.ElasticMajorVersion >= 5) break;  // one pipeline serves every namespace
    }
  }

  FilterSettings filters;
  filters.ns_regex = configuration.NsRegex;
  filters.ns_exclude_regex = configuration.NsExcludeRegex;
  filters.worker = configuration.Worker;
  filters.workers = configuration.Workers;
  auto [filter, filter_error] = BuildOpFilter(filters);
  if (filter_error) failures.Abort(*filter_error);
  // The tailing task reports how far it has read, so the shutdown can tell
  // when the loop has seen everything written before the signal.
  options.Filter = [filter](const tailer::Op& op) {
    const bool pass = !filter || filter(op);
    if (pass) catch_up.passed.store(op.Timestamp);
    catch_up.read.store(op.Timestamp);
    return pass;
  };
  tailer::TimestampGenerator start = options.After ? options.After : tailer::LastOpTimestamp;
  options.After = [start](mongoc_client_t* client, const tailer::Options& o) {
    const tailer::MongoTimestamp ts = start(client, o);
    catch_up.read.store(ts);
    return ts;
  };

  // The driver's own client: every handler and cluster call of the loop.
  static PooledMongoClient mongo = mongo_session->Pop();
  static tailer::Tailer tail;
  static std::atomic<bool> enabled{true};
  const bool cluster = !configuration.ClusterName.empty();
  if (cluster) {
    if (auto error = EnsureClusterTTL(mongo.get()); !error.ok())
      failures.LogAndAbort("Unable to enable cluster mode: " + error.message());
    common::infoLog.Printf("Joined cluster %s", configuration.ClusterName.c_str());
    auto claimed = IsEnabledProcess(mongo.get(), configuration.ResumeName);
    if (!claimed.ok())
      failures.LogAndAbort("Unable to determine enabled cluster process: " + claimed.status().message());
    enabled = *claimed;
    if (enabled) {
      common::infoLog.Printf("Starting work for cluster %s", configuration.ClusterName.c_str());
    } else {
      common::infoLog.Printf("Pausing this worker for cluster %s", configuration.ClusterName.c_str());
      tail.PauseTail();
    }
  }

  if (!configuration.MongoOpLogDatabaseName.empty()) options.OpLogDatabaseName = configuration.MongoOpLogDatabaseName;
  if (!configuration.MongoOpLogCollectionName.empty())
    options.OpLogCollectionName = configuration.MongoOpLogCollectionName;
  if (!configuration.MongoCursorTimeout.empty()) options.CursorTimeout = configuration.MongoCursorTimeout;
  options.ChannelSize = static_cast<int>(configuration.ChannelSize);
  options.FetchBatchSize = static_cast<int>(configuration.FetchBatchSize);
  options.OnFatal = [](const std::string& text) {
    StartupFailures none;
    none.Abort(text);
  };
  catch_up.oplog = options;
  tail.Start(mongo_session->pool(), options);

  EventLoop::Sources sources;
  sources.done = &done;
  sources.ops = &tail.Ops();
  sources.errs = &tail.Errors();
  sources.failed_batches = &indexer.Errors();
  if (cluster) sources.heartbeat = std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeat);
  static DispatchGate gate;
  sources.gate = &gate;
  sources.delivered = &delivery.Progress();

  static EventLoop* loop = nullptr;
  const bool acknowledged = mongo_session->ResumeWritesAcknowledged();
  DropSettings drop_settings{configuration.DroppedDatabases, configuration.DroppedCollections};

  EventLoop::Handlers handlers;
  // Saves the position Elasticsearch has caught up with, when it moved. A
  // paused member saves nothing: the active one owns the record.
  auto save_delivered_position = [acknowledged] {
    std::optional<tailer::MongoTimestamp> position = delivery.SavePosition();
    if (!position || !enabled) return;
    if (auto error = DoResume(mongo.get(), *position, configuration.Resume, configuration.ResumeName, acknowledged);
        !error.ok())
      loop->Report(error.message());
  };
  handlers.delivered = save_delivered_position;
  handlers.dispatch = [drop_settings, save_delivered_position](tailer::Op op) {
    if (!enabled) return;  // a paused member neither indexes nor saves
    const tailer::MongoTimestamp ts = op.Timestamp;
    if (op.IsDrop()) {
      // Actions still owed for the dropped namespace would create its index
      // again after the deletion. A process that stops meanwhile leaves the
      // drop, unsaved, to the next run.
      indexer.FlushQueued();
      if (!delivery.WaitAllDone([] { return indexer.Stopped(); })) return;
    }
    delivery.Begin(ts);
    HandlerResult result;
    if (op.IsDrop()) {
      result = DoDrop(elastic, op, drop_settings);
      if (!result.error.ok()) loop->Report(result.error.message());
    } else if (op.IsDelete()) {
      result.indexed = DoDelete(indexer, op);
    } else if (op.Data) {
      auto [ingest, file_error] = DoFileContent(mongo.get(), op, configuration);
      if (!file_error.ok()) loop->Report(file_error.message());
      result = DoIndex(indexer, elastic, op, ingest);
      if (!result.error.ok()) loop->Report(result.error.message());
    }
    // An action a stopped indexer discarded is never settled, so a handler
    // that outlived the shutdown's wait cannot move the saved position.
    delivery.Finish(ts, result.indexed);
    save_delivered_position();
  };
  handlers.heartbeat = [] {
    const char* name = configuration.ClusterName.c_str();
    if (enabled) {
      enabled = IsEnabledProcessId(mongo.get(), configuration.ResumeName);
      if (!enabled) {
        common::infoLog.Printf("Pausing this worker for cluster %s", name);
        tail.PauseTail();
      }
      return;
    }
    auto claimed = IsEnabledProcess(mongo.get(), configuration.ResumeName);
    if (!claimed.ok()) {
      loop->Report(claimed.status().message());
      return;
    }
    enabled = *claimed;
    if (enabled) {
      common::infoLog.Printf("Resuming work for cluster %s", name);
      ResumeWork(mongo.get(), configuration.ResumeName, tail);
    }
  };

  EventLoop event_loop(sources, std::move(handlers));
  loop = &event_loop;
  catch_up.tail = &tail;
  catch_up.gate = &gate;
  catch_up.enabled = &enabled;
  catch_up.ready.store(true);
  ExitProcess(event_loop.Run());
}

}  // namespace quorvelle
