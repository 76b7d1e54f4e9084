// The replication benchmark: testbed-mongod and N testbed-elasticsearch
// nodes (all in elasticsearch-hosts) on free ports, N documents loaded, the limits both stand-ins set on this
// machine, then the real quorvelle replaying them with its default settings,
// a steady load for the write-to-Elasticsearch delay, and (with the default
// settings) the comparison replays the targets refer to. It prints a table
// and one final line, and asserts nothing about time: the exit status is 0
// whenever every run completed, whatever the figures.
#include <curl/curl.h>
#include <mongoc/mongoc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/replication/bench_options.h"
#include "bench/replication/core_split.h"
#include "bench/replication/documents.h"
#include "bench/replication/limits.h"
#include "bench/replication/process_stats.h"
#include "bench/replication/replication_run.h"
#include "bench/replication/scraper.h"
#include "common/mongoc_handles.h"
#include "quorvelle/copy/copy_manager.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/sharded.h"
#include "tests/support/temp_file.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::HttpAnswer;
using testsupport::HttpClient;
using testsupport::Process;
using testsupport::Server;

// quorvelle's defaults that the figures are judged against.
constexpr double kFlushPeriodMs = 5000;
constexpr int kElasticConnections = 10;
// The copy's requests in flight at most: each copier's two lanes with their
// senders.
constexpr int kCopySenders = static_cast<int>(quorvelle::kDefaultCopyWorkers) * 2 * quorvelle::kCopyLargeBodySenders;
constexpr int64_t kLimitFindSize = 100;
// Inserts per transaction of the transaction-heavy load.
constexpr size_t kOpsPerTransaction = 100;
// How often the scrape-cost comparison scrapes /metrics.
constexpr int kScrapesPerSecond = 100;

// Labels are padded to 58 characters so the values line up; a longer label is printed whole and
// pushes its value to the right.
void Row(const std::string& what, const std::string& value) {
  std::printf("  %-58s %s\n", what.c_str(), value.c_str());
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Rate(double per_second, const char* unit) { return Fixed(per_second, 0) + " " + unit; }

// The count and time are shown even after an error, since they still describe what was done before
// it.
std::string LimitText(const Limit& limit, const char* unit) {
  std::string text =
      Rate(limit.PerSecond(), unit) + "  (" + std::to_string(limit.count) + " in " + Fixed(limit.seconds, 2) + " s)";
  if (limit.error) text += "  ERROR: " + *limit.error;
  return text;
}

// The first lines of the daemon's error log, for the report.
std::string ErrorLines(const std::string& err, size_t max_lines) {
  std::string out;
  size_t lines = 0, at = 0;
  while (at < err.size() && lines < max_lines) {
    size_t end = err.find('\n', at);
    // A last line without a newline ends at the end of the text; the step past it below then ends
    // the loop.
    if (end == std::string::npos) end = err.size();
    // Each line is cut to 300 characters, so one huge message cannot flood the report.
    out += "    " + err.substr(at, std::min<size_t>(end - at, 300)) + "\n";
    ++lines;
    at = end + 1;
  }
  return out;
}

// The configuration file for -f: the Elasticsearch nodes, and with
// `transform` a transform for every benchmark collection.
std::string DaemonConfig(const std::vector<std::unique_ptr<Server>>& nodes, bool transform, int64_t collections) {
  std::string config = "elasticsearch-hosts = [";
  // Puts a comma before every entry but the first, giving for two nodes a list of the form
  // ["host:1", "host:2"].
  for (size_t i = 0; i < nodes.size(); ++i) config += (i ? ", \"" : "\"") + nodes[i]->HostPort() + "\"";
  config += "]\n";
  // The host list has to stand before the script tables: in TOML, a key written after a table
  // header belongs to that table.
  if (!transform) return config;
  std::vector<std::string> names;
  for (int64_t c = 0; c < collections; ++c) names.push_back("c" + std::to_string(c));
  // The latency collection is not one of the numbered ones, so it needs its own entry to be
  // transformed like the rest.
  names.push_back(kLatencyCollection);
  for (const std::string& coll : names) {
    config += "[[script]]\nnamespace = \"" + std::string(kBenchDatabase) + "." + coll + "\"\n" +
              "script = \"module.exports = function(doc) { doc.transformed = true; return doc; }\"\n";
  }
  return config;
}

// The running servers and their addresses. The servers are owned here, so they live as long as the
// Bench that holds this struct.
struct Stores {
  std::unique_ptr<Server> mongod;
  std::vector<std::unique_ptr<Server>> elastic;  // the nodes, which store apart
  std::string mongo_url;
  // In the same order as the nodes. The first URL goes on the daemon's command line, while the
  // configuration file names them all.
  std::vector<std::string> elastic_urls;
  std::string router_url;  // shard mode: where mongo_url was meanwhile
};

struct DaemonRun {
  std::string name;
  ReplayFigures replay;
  std::optional<SteadyFigures> steady;
  int exit_status = -1;
  std::string errors;  // the daemon's error log
  int64_t scrapes = 0, failed_scrapes = 0;
  // CPU seconds each kind of stand-in spent while the replay ran.
  std::vector<std::pair<std::string, double>> standins;
  // From one scrape of /metrics once every document arrived.
  double fetch_batches = 0, fetch_operations = 0, bulk_requests = 0;
};

double PerDocumentUs(double cpu_seconds, int64_t docs) {
  return docs > 0 ? cpu_seconds * 1e6 / static_cast<double>(docs) : 0;
}

std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

// Where a run's time went: the daemon's CPU by thread, the stand-ins' CPU
// meanwhile, and the sizes of its fetch batches and bulk requests.
void WhereTimeWent(const DaemonRun& run, int64_t docs, int cores) {
  Row("  CPU seconds by thread", ThreadCpuText(run.replay.threads));
  std::string standins;
  for (const auto& [name, seconds] : run.standins)
    standins += (standins.empty() ? "" : ", ") + name + " " + Fixed(seconds, 2);
  Row("  stand-ins' CPU seconds meanwhile", standins);
  // quorvelle and the stand-ins share the cores the benchmark may use; when
  // together they keep nearly all of them busy, the cores bound the run.
  double all_cpu = run.replay.cpu_seconds;
  for (const auto& each : run.standins) all_cpu += each.second;
  if (run.replay.seconds_to_counted > 0 && docs > 0)
    Row("  quorvelle and stand-ins: CPU per document, cores busy",
        Fixed(PerDocumentUs(all_cpu, docs), 1) + " us, " +
            Fixed(all_cpu / run.replay.seconds_to_counted, 2) + " of " + std::to_string(cores) + " allowed");
  if (run.fetch_batches > 0)
    Row("  fetch batches, operations per batch",
        Fixed(run.fetch_batches, 0) + ", " + Fixed(run.fetch_operations / run.fetch_batches, 1));
  if (run.bulk_requests > 0)
    Row("  bulk requests, documents per request",
        Fixed(run.bulk_requests, 0) + ", " + Fixed(static_cast<double>(docs) / run.bulk_requests, 1));
}

// One plain replay and one transactions' replay, run one right after the
// other.
struct TransactionPair {
  DaemonRun plain, transactions;
  bool plain_first = true;
  // Both read the same oplog, the plain writes first: the transactions'
  // replay reads past all of them before it reaches its own documents, so
  // each is compared from its first document on.
  double Ratio() const {
    const double plain_rate = plain.replay.DocsPerSecondFromFirst();
    return plain_rate > 0 ? transactions.replay.DocsPerSecondFromFirst() / plain_rate : 0;
  }
};

class Bench {
 public:
  explicit Bench(BenchOptions options) : options_(options), maker_(static_cast<size_t>(options.doc_size)) {}

  int Run();

 private:
  std::optional<std::string> StartStores();
  // A run of quorvelle -replay (or with `mode` instead) until every
  // document of `db` arrived.
  std::optional<std::string> Replay(const std::string& name, std::vector<std::string> flags, bool steady,
                                    DaemonRun* run, const std::string& db = kBenchDatabase,
                                    const std::string& mode = "-replay");
  // The same documents written again in transactions into their own
  // database, then pairs of replays of the same oplog: one for the plain
  // writes, one for the transactions.
  std::optional<std::string> CompareTransactions(mongoc_client_t* client);
  // The pair of the median ratio (the upper one of an even count), or null
  // when none ran.
  const TransactionPair* MedianTransactionPair() const;
  void PrintTransactions(const std::string& settings);
  void PrintTransactionsTarget();
  void PrintTransactionsLine();
  // Replays with the HTTP listener on, alternately unscraped and scraped
  // kScrapesPerSecond times a second (twice each, in the order A B B A, so
  // a drift of the machine falls on both alike).
  std::optional<std::string> CompareScraping();
  // Shard mode: the documents loaded through a router into options_.shards
  // shards, and a replay through it.
  std::optional<std::string> ShardMode();
  void PrintReport();
  // The rows of the stand-ins' limits, apart from the lowest.
  void PrintLimits();
  // The copies' own section, target rows and closing line.
  struct CopySummary {
    const DaemonRun* median = nullptr;  // the run of the median throughput
    double ratio = 0;                   // of the intake limit in the copy's requests
    double ratio_copy_size = 0;         // of the limit in bodies of the copy's size only
    double ratio_default_bodies = 0;    // of the oplog path's bodies' limit
    double peak_rss_mib = 0;            // the highest of every run
    double growth_mib = 0;              // the most of every run
  };
  CopySummary SummarizeCopies() const;
  void PrintCopies(const CopySummary& summary);
  void PrintCopyTargets(const CopySummary& summary);
  void PrintCopyLine(const CopySummary& summary);
  // Whether the last document of `db` arrived as it should look; an error
  // if not.
  std::optional<std::string> CheckSample(const std::string& db);
  // The stand-ins' CPU seconds so far, summed by kind.
  std::vector<std::pair<std::string, double>> StandinCpu();

  BenchOptions options_;
  CoreSplit cores_;
  DocumentMaker maker_;
  Stores stores_;
  std::optional<testsupport::TempFile> config_;
  double load_seconds_ = 0;
  Limit oplog_, batched_finds_, single_finds_, bulk_, together_;
  // The bulk intake again in the copy's own requests, which judges the
  // copy, and in bodies only as large as the copy's; the CPU the nodes
  // spent on each.
  Limit copy_bulk_, copy_size_bulk_;
  double bulk_elastic_cpu_ = 0, copy_bulk_elastic_cpu_ = 0, copy_size_bulk_elastic_cpu_ = 0;
  std::vector<DaemonRun> runs_;
  std::vector<TransactionPair> transaction_pairs_;  // of CompareTransactions
  // quorvelle -copy of the same documents, which are already in MongoDB,
  // once or --copy-runs times.
  std::vector<DaemonRun> copies_;
  std::vector<DaemonRun> unscraped_, scraped_;  // of CompareScraping
  int scrape_rate_ = 0;                         // while Replay runs; 0: none
  testsupport::ShardedCluster cluster_;
  std::optional<DaemonRun> sharded_;  // of ShardMode
};

std::optional<std::string> Bench::StartStores() {
  // The oplog must keep every entry of the run, steady writes included.
  const double entries =
      static_cast<double>(options_.docs) * (options_.compare || options_.transactions_only ? 2 : 1) +
      options_.steady_rate * options_.steady_seconds;
  const double oplog_mib =
      std::max(192.0, std::ceil(entries * (static_cast<double>(options_.doc_size) + 256) * 1.5 / (1 << 20)) + 64);
  std::string error;
  stores_.mongod = Server::StartMongod({"--port", "0", "--oplog-size-mb", Fixed(oplog_mib, 0)}, &error);
  if (!stores_.mongod) return "testbed-mongod: " + error;
  stores_.mongo_url = testsupport::MongoUrl(*stores_.mongod);
  for (int64_t i = 0; i < options_.es_nodes; ++i) {
    stores_.elastic.push_back(Server::StartElasticsearch({"--port", "0", "--request-log-bytes", "0"}, &error));
    if (!stores_.elastic.back()) return "testbed-elasticsearch: " + error;
    stores_.elastic_urls.push_back(testsupport::ElasticUrl(*stores_.elastic.back()));
  }
  return std::nullopt;
}

std::optional<std::string> Bench::Replay(const std::string& name, std::vector<std::string> flags, bool steady,
                                         DaemonRun* run, const std::string& db, const std::string& mode) {
  run->name = name;
  // Every run starts from empty indexes.
  for (const std::string& url : stores_.elastic_urls) {
    HttpClient elastic(url, kRequestTimeout);
    for (const char* each : {kBenchDatabase, kTransactionDatabase})
      elastic.Send("DELETE", std::string("/") + each + ".*");
  }
  flags.insert(flags.begin(), mode);
  flags.push_back("-f");
  flags.push_back(config_->path());
  // Its figures are read once at the end, which costs the run nothing.
  if (std::find(flags.begin(), flags.end(), "-http-listen") == flags.end())
    flags.insert(flags.end(), {"-http-listen", "127.0.0.1:0"});
  std::vector<std::string> argv = options_.daemon_prefix;
  if (!argv.empty() && argv[0].find('/') == std::string::npos) {
    const std::string found = testsupport::FindOnPath(argv[0]);
    if (!found.empty()) argv[0] = found;
  }
  const std::vector<std::string> command =
      testsupport::DaemonCommand(stores_.mongo_url, stores_.elastic_urls.front(), flags);
  argv.insert(argv.end(), command.begin(), command.end());
  std::string error;
  const std::vector<std::pair<std::string, double>> standins_before = StandinCpu();
  const Clock::time_point started = Clock::now();
  std::unique_ptr<Process> daemon = cores_.OnDaemonCores([&] { return Process::Start(argv, &error); });
  if (!daemon) return "cannot start quorvelle: " + error;
  const std::string pattern = db + ".c*";
  std::optional<Scraper> scraper;
  if (scrape_rate_ > 0) scraper.emplace(*daemon, scrape_rate_);
  std::optional<std::string> failure =
      WatchReplay(daemon->pid(), stores_.elastic_urls, pattern, options_.docs, started, &run->replay);
  run->standins = StandinCpu();
  for (size_t i = 0; i < run->standins.size() && i < standins_before.size(); ++i)
    run->standins[i].second -= standins_before[i].second;
  if (std::optional<std::string> page = ScrapeOnce(*daemon)) {
    run->fetch_batches = SampleValue(*page, "quorvelle_fetch_batches_total");
    run->fetch_operations = SampleValue(*page, "quorvelle_fetch_batch_operations_sum");
    run->bulk_requests = SampleValue(*page, "quorvelle_elasticsearch_bulk_requests_total");
  }
  if (scraper) {
    run->scrapes = scraper->scrapes();
    run->failed_scrapes = scraper->failures();
    scraper.reset();
  }
  if (!failure) failure = CheckSample(db);
  if (!failure && steady) {
    SteadyFigures figures;
    const auto drain = std::chrono::milliseconds(static_cast<int64_t>(2 * kFlushPeriodMs) + 5000);
    failure = RunSteadyLoad(daemon->pid(), stores_.mongo_url, stores_.elastic_urls, maker_, options_.docs,
                            options_.steady_rate, options_.steady_seconds, drain, &figures);
    run->steady = figures;
  }
  // Its shutdown may take ~20 s: catching up, the gate, the indexer.
  run->exit_status = daemon->Terminate(std::chrono::seconds(30));
  run->errors = daemon->Stderr();
  if (failure) return name + ": " + *failure + "\n  quorvelle's error log:\n" + ErrorLines(run->errors, 10);
  return std::nullopt;
}

std::vector<std::pair<std::string, double>> Bench::StandinCpu() {
  const auto cpu = [](Server& server) {
    std::optional<ProcessStats> stats = ReadProcessStats(server.process().pid());
    return stats ? stats->cpu_seconds : 0.0;
  };
  std::vector<std::pair<std::string, double>> out{{"mongod", cpu(*stores_.mongod)}, {"elasticsearch", 0}};
  for (auto& node : stores_.elastic) out[1].second += cpu(*node);
  if (cluster_.shard_count() > 0) {
    out.emplace_back("router", cpu(cluster_.router()));
    out.emplace_back("shards", 0);
    for (size_t i = 0; i < cluster_.shard_count(); ++i) out.back().second += cpu(cluster_.shard(i));
  }
  return out;
}

// Looks for one document, the one with the highest number, as a check on content that a count of
// arrivals cannot give.
std::optional<std::string> Bench::CheckSample(const std::string& db) {
  const int64_t seq = options_.docs - 1;
  const bson_oid_t id = DocumentMaker::IdOf(seq);
  // An ObjectId prints as 24 hex digits, plus one byte for the terminating null.
  char hex[25];
  bson_oid_to_string(&id, hex);
  const std::string coll = CollectionName(seq, options_.collections);
  // The index is named database.collection, the type is the collection and the id is the ObjectId
  // in hex.
  const std::string path = "/" + db + "." + coll + "/" + coll + "/" + hex;
  // It sits on whichever node took its batch.
  HttpAnswer answer;
  for (const std::string& url : stores_.elastic_urls) {
    answer = HttpClient(url, kRequestTimeout).Send("GET", path);
    // If no node has the document, the answer of the last node asked remains and is quoted in the
    // error below.
    if (answer.status == 200) break;
  }
  // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
  // object and so counts as a missing document.
  nlohmann::json doc = nlohmann::json::parse(answer.body, nullptr, false);
  const nlohmann::json* source = doc.is_object() && doc.contains("_source") ? &doc["_source"] : nullptr;
  // A missing seq reads as -1, which matches no document number, so it fails like a wrong one.
  if (!source || !source->is_object() || source->value("seq", int64_t{-1}) != seq)
    return "document " + std::to_string(seq) + " is not in Elasticsearch as written: " + answer.body.substr(0, 300);
  if (options_.transform && source->value("transformed", false) != true)
    return "document " + std::to_string(seq) + " arrived without its transform";
  return std::nullopt;
}

int Bench::Run() {
  std::printf(
      "replication benchmark on %ld cores: %lld documents of %lld bytes in %lld collections, %lld Elasticsearch "
      "node(s)\n",
      sysconf(_SC_NPROCESSORS_ONLN), static_cast<long long>(options_.docs), static_cast<long long>(options_.doc_size),
      static_cast<long long>(options_.collections), static_cast<long long>(options_.es_nodes));
  std::fflush(stdout);
  if (auto error = CoreSplit::Make(options_.daemon_cores, &cores_)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 2;
  }
  if (cores_.split()) {
    std::printf("quorvelle alone on cores %s; the stand-ins and the benchmark's clients on cores %s\n",
                cores_.DaemonCoresText().c_str(), cores_.RestCoresText().c_str());
    cores_.EnterRest();
  }
  std::fflush(stdout);
  if (auto error = StartStores()) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  config_.emplace("/tmp/", "replication-bench-", ".toml",
                  DaemonConfig(stores_.elastic, options_.transform, options_.collections));
  if (config_->path().empty()) {
    std::fprintf(stderr, "cannot write quorvelle's configuration file: %s\n", config_->error().c_str());
    return 1;
  }

  common::MongoUri uri(mongoc_uri_new((stores_.mongo_url + "/?serverSelectionTimeoutMS=5000").c_str()));
  mongoc_client_t* client = uri ? mongoc_client_new_from_uri(uri.get()) : nullptr;
  if (!client) {
    std::fprintf(stderr, "no MongoDB client for %s\n", stores_.mongo_url.c_str());
    return 1;
  }
  struct ClientOwner {
    mongoc_client_t* client;
    ~ClientOwner() { mongoc_client_destroy(client); }
  } owner{client};

  const Clock::time_point load_start = Clock::now();
  if (auto error = LoadDocuments(client, maker_, options_.docs, options_.collections)) {
    std::fprintf(stderr, "%s\n", error->c_str());
    return 1;
  }
  load_seconds_ = std::chrono::duration<double>(Clock::now() - load_start).count();
  if (options_.transactions_only) {
    if (auto error = CompareTransactions(client)) {
      std::fprintf(stderr, "%s\n", error->c_str());
      return 1;
    }
    std::string settings = "-replay";
    for (const std::string& flag : QuorvelleFlags(options_)) settings += " " + flag;
    PrintTransactions(settings);
    std::printf("\ntargets\n");
    PrintTransactionsTarget();
    std::printf("\n");
    PrintTransactionsLine();
    return 0;
  }
  std::printf("loaded in %.1f s; measuring the stand-ins' limits\n", load_seconds_);
  std::fflush(stdout);

  oplog_ = MeasureOplogRead(client);
  batched_finds_ = MeasureFinds(client, options_.docs, options_.collections, kLimitFindSize, options_.limit_seconds);
  single_finds_ = MeasureFinds(client, options_.docs, options_.collections, 1, options_.limit_seconds);
  // The nodes' share of StandinCpu.
  const auto elastic_cpu_now = [this] { return StandinCpu()[1].second; };
  const double elastic_cpu = elastic_cpu_now();
  bulk_ = MeasureBulkIngest(stores_.elastic_urls, maker_, options_.docs, options_.collections,
                            BulkRequests{kDefaultBodies, kElasticConnections, false});
  bulk_elastic_cpu_ = elastic_cpu_now() - elastic_cpu;
  const bool defaults = !options_.resume && options_.fetch_batch_size == 0 && options_.daemon_args.empty();
  const bool copies = defaults || options_.copy_only;
  // The copy closes larger bodies than the oplog path, and Elasticsearch
  // takes more documents a second in those: its limit is measured in the
  // copy's own requests, and once more in its body size alone.
  if (copies) {
    const BodyLimits copy_bodies{static_cast<size_t>(quorvelle::kCopyBulkDocuments),
                                 static_cast<size_t>(quorvelle::kCopyBulkBytes)};
    double before = elastic_cpu_now();
    copy_bulk_ = MeasureBulkIngest(stores_.elastic_urls, maker_, options_.docs, options_.collections,
                                   BulkRequests{copy_bodies, kCopySenders, true});
    copy_bulk_elastic_cpu_ = elastic_cpu_now() - before;
    before = elastic_cpu_now();
    copy_size_bulk_ = MeasureBulkIngest(stores_.elastic_urls, maker_, options_.docs, options_.collections,
                                        BulkRequests{copy_bodies, kElasticConnections, false});
    copy_size_bulk_elastic_cpu_ = elastic_cpu_now() - before;
  }
  if (!options_.copy_only) {
    mongoc_client_t* second = mongoc_client_new_from_uri(uri.get());
    if (second) {
      together_ = MeasureOplogAndFindsTogether(client, second, options_.docs, options_.collections);
      mongoc_client_destroy(second);
    }
    std::printf("running quorvelle\n");
    std::fflush(stdout);
    runs_.emplace_back();
    if (auto error = Replay("main", QuorvelleFlags(options_), true, &runs_.back())) {
      std::fprintf(stderr, "%s\n", error->c_str());
      return 1;
    }
  }
  for (int64_t i = 0; copies && i < options_.copy_runs; ++i) {
    // The copy reads the collections themselves, not the oplog: a fresh
    // start tails from the newest entry and copies every document.
    std::printf("running quorvelle -copy\n");
    std::fflush(stdout);
    copies_.emplace_back();
    // Each copy's completion is saved in MongoDB: the runs after the first
    // copy again.
    std::vector<std::string> flags = QuorvelleFlags(options_);
    if (i > 0) flags.push_back("-copy-again");
    if (auto error = Replay("-copy", flags, false, &copies_.back(), kBenchDatabase, "-copy")) {
      std::fprintf(stderr, "%s\n", error->c_str());
      return 1;
    }
  }
  if (options_.copy_only) {
    PrintReport();
    return 0;
  }
  if (options_.compare && defaults) {
    BenchOptions one = options_;
    one.fetch_batch_size = 1;
    BenchOptions resume = options_;
    resume.resume = true;
    for (auto [name, variant] : {std::pair{"-fetch-batch-size 1", one}, std::pair{"-resume", resume}}) {
      std::printf("running quorvelle %s\n", name);
      std::fflush(stdout);
      runs_.emplace_back();
      if (auto error = Replay(name, QuorvelleFlags(variant), false, &runs_.back())) {
        std::fprintf(stderr, "%s\n", error->c_str());
        return 1;
      }
    }
    if (auto error = CompareTransactions(client)) {
      std::fprintf(stderr, "%s\n", error->c_str());
      return 1;
    }
    if (auto error = CompareScraping()) {
      std::fprintf(stderr, "%s\n", error->c_str());
      return 1;
    }
  }
  if (options_.shards > 0) {
    if (auto error = ShardMode()) {
      std::fprintf(stderr, "%s\n", error->c_str());
      return 1;
    }
  }
  PrintReport();
  return 0;
}

// Documents written through the router after the load, so that every
// shard (hashed _id) has an entry after the load's last one.
constexpr int kEndMarks = 64;

std::optional<std::string> WriteEndMarks(mongoc_client_t* client, int marks) {
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "benchend", "marks");
  std::optional<std::string> failure;
  for (int i = 0; i < marks && !failure; ++i) {
    common::BsonDoc doc;
    BSON_APPEND_INT32(doc.get(), "_id", i);
    bson_error_t error;
    if (!mongoc_collection_insert_one(coll, doc.get(), nullptr, nullptr, &error))
      failure = std::string("writing the end marks: ") + error.message;
  }
  mongoc_collection_destroy(coll);
  return failure;
}

std::optional<std::string> Bench::ShardMode() {
  std::printf("loading the documents through a router into %lld shards\n", static_cast<long long>(options_.shards));
  std::fflush(stdout);
  const double oplog_mib =
      std::max(192.0, std::ceil(static_cast<double>(options_.docs) * (static_cast<double>(options_.doc_size) + 256) *
                                1.5 / static_cast<double>(options_.shards) / (1 << 20)) +
                          64);
  std::string error;
  if (!cluster_.Start(static_cast<int>(options_.shards), &error,
                      {"--oplog-size-mb", Fixed(oplog_mib, 0), "--noop-interval-secs", "1"}))
    return "sharded cluster: " + error;
  common::MongoUri uri(mongoc_uri_new((cluster_.RouterUrl() + "?serverSelectionTimeoutMS=5000").c_str()));
  mongoc_client_t* client = uri ? mongoc_client_new_from_uri(uri.get()) : nullptr;
  if (!client) return "no MongoDB client for the router";
  std::optional<std::string> failure = LoadDocuments(client, maker_, options_.docs, options_.collections);
  // The merge hands an entry on only once every other shard has shown one
  // at or past it, so the load's last documents on one shard would wait for
  // the others' next no-op: a few writes after the load, spread over every
  // shard by their hashed _ids, let the replay end as a busy cluster's
  // stream does. They go to a database of their own, which no count reads.
  if (!failure) failure = WriteEndMarks(client, kEndMarks);
  mongoc_client_destroy(client);
  if (failure) return failure;
  std::printf("running quorvelle through the router\n");
  std::fflush(stdout);
  sharded_.emplace();
  // The replay reads every shard's oplog; the single replica set's
  // stand-in stays up but idle.
  stores_.router_url = stores_.mongo_url;
  stores_.mongo_url = cluster_.RouterUrl();
  failure = Replay("shard mode", QuorvelleFlags(options_), false, &*sharded_);
  std::swap(stores_.mongo_url, stores_.router_url);
  return failure;
}

std::optional<std::string> Bench::CompareTransactions(mongoc_client_t* client) {
  std::printf("loading the documents again in transactions of %zu inserts\n", kOpsPerTransaction);
  std::fflush(stdout);
  if (auto error =
          LoadDocuments(client, maker_, options_.docs, options_.collections, kTransactionDatabase, kOpsPerTransaction))
    return error;
  // Every replay reads the whole oplog, plain entries and transactions
  // alike, with the same flags; each indexes one database's share. Every
  // other pair runs the transactions first, so a drift of the machine falls
  // on both alike.
  for (int64_t i = 0; i < options_.transaction_pairs; ++i) {
    TransactionPair& pair = transaction_pairs_.emplace_back();
    pair.plain_first = i % 2 == 0;
    for (bool plain : {pair.plain_first, !pair.plain_first}) {
      const char* name = plain ? "plain writes" : "transactions";
      const char* db = plain ? kBenchDatabase : kTransactionDatabase;
      std::printf("running quorvelle on the %s (pair %lld of %lld)\n", name, static_cast<long long>(i + 1),
                  static_cast<long long>(options_.transaction_pairs));
      std::fflush(stdout);
      std::vector<std::string> flags = QuorvelleFlags(options_);
      flags.insert(flags.end(), {"-namespace-regex", std::string("^") + db + "\\."});
      if (auto error = Replay(name, flags, false, plain ? &pair.plain : &pair.transactions, db)) return error;
    }
  }
  return std::nullopt;
}

const TransactionPair* Bench::MedianTransactionPair() const {
  if (transaction_pairs_.empty()) return nullptr;
  std::vector<const TransactionPair*> by_ratio;
  for (const TransactionPair& pair : transaction_pairs_) by_ratio.push_back(&pair);
  std::sort(by_ratio.begin(), by_ratio.end(),
            [](const TransactionPair* a, const TransactionPair* b) { return a->Ratio() < b->Ratio(); });
  return by_ratio[by_ratio.size() / 2];
}

void Bench::PrintTransactions(const std::string& settings) {
  const TransactionPair* median = MedianTransactionPair();
  if (!median) return;
  std::printf("\nquorvelle %s over an oplog of both loads, %zu alternating pairs\n", settings.c_str(),
              transaction_pairs_.size());
  for (const TransactionPair& pair : transaction_pairs_) {
    std::printf("  pair %zu (%s first)%s: ratio %.2f\n", static_cast<size_t>(&pair - &transaction_pairs_.front()) + 1,
                pair.plain_first ? "plain" : "transactions", &pair == median ? ", the median" : "", pair.Ratio());
    for (const DaemonRun* run : {&pair.plain, &pair.transactions}) {
      Row(run == &pair.plain ? "plain writes (bench.*)"
                             : "transactions of " + std::to_string(kOpsPerTransaction) + " inserts (benchtx.*)",
          Rate(run->replay.DocsPerSecondFromFirst(), "docs/s") + " from the first document at " +
              Fixed(run->replay.seconds_to_first, 2) + " s  (" + Rate(run->replay.DocsPerSecond(), "docs/s") +
              " from the start; all in " + Fixed(run->replay.seconds_to_all, 2) + " s; peak RSS " +
              Fixed(run->replay.peak_rss_mib, 1) + " MiB)");
      // Only the median pair shows where its time went.
      if (&pair == median) WhereTimeWent(*run, options_.docs, cores_.all_count());
      Row("  exit status, error lines", std::to_string(run->exit_status) + ", " +
                                            std::to_string(std::count(run->errors.begin(), run->errors.end(), '\n')));
    }
  }
}

void Bench::PrintTransactionsTarget() {
  const TransactionPair* median = MedianTransactionPair();
  if (!median) return;
  std::string ratios;
  for (const TransactionPair& pair : transaction_pairs_)
    ratios += (ratios.empty() ? "" : ", ") + Fixed(pair.Ratio(), 2);
  Row("transactions' throughput >= 0.8 of plain writes' (median pair)",
      Fixed(median->Ratio(), 2) + "  " + Verdict(median->Ratio() >= 0.8) + "  (pairs: " + ratios + ")");
}

void Bench::PrintTransactionsLine() {
  const TransactionPair* median = MedianTransactionPair();
  if (!median) return;
  // The words up to the plain writes' rate are the ones scripts read.
  std::printf(
      "transactions: %.0f docs/s, ratio %.2f of plain writes (%.0f docs/s), each from its first document, the "
      "median of %zu alternating pairs\n",
      median->transactions.replay.DocsPerSecondFromFirst(), median->Ratio(),
      median->plain.replay.DocsPerSecondFromFirst(), transaction_pairs_.size());
}

std::optional<std::string> Bench::CompareScraping() {
  std::vector<std::string> flags = QuorvelleFlags(options_);
  // Port 0 lets the system choose a free port for each run's listener.
  flags.insert(flags.end(), {"-http-listen", "127.0.0.1:0"});
  // With a steady drift of one step per run, the unscraped runs carry 0 + 3 steps and the scraped
  // ones 1 + 2, so both sums are equal.
  for (bool scraped : {false, true, true, false}) {
    const std::string name = scraped ? "-http-listen, scraped " + std::to_string(kScrapesPerSecond) + "/s"
                                     : std::string("-http-listen, unscraped");
    std::printf("running quorvelle %s\n", name.c_str());
    std::fflush(stdout);
    std::vector<DaemonRun>& runs = scraped ? scraped_ : unscraped_;
    runs.emplace_back();
    scrape_rate_ = scraped ? kScrapesPerSecond : 0;
    std::optional<std::string> error = Replay(name, flags, false, &runs.back());
    // Reset before the error is looked at, so a failed run leaves no scraping switched on.
    scrape_rate_ = 0;
    if (error) return error;
  }
  return std::nullopt;
}

void Bench::PrintLimits() {
  std::printf("\nstand-in limits\n");
  Row("oplog entries read through one tailable cursor", LimitText(oplog_, "entries/s"));
  Row("documents served by finds of 100 _ids", LimitText(batched_finds_, "docs/s"));
  Row("single finds by _id", LimitText(single_finds_, "docs/s"));
  Row("prebuilt bulk bodies taken by " + std::to_string(options_.es_nodes) + " node(s), 10 connections",
      LimitText(bulk_, "docs/s"));
  Row("  the nodes' CPU per document", Fixed(PerDocumentUs(bulk_elastic_cpu_, bulk_.count), 2) + " us");
  if (!copies_.empty()) {
    const std::string size = std::to_string(quorvelle::kCopyBulkDocuments) + " docs or " +
                             std::to_string(quorvelle::kCopyBulkBytes >> 20) + " MiB";
    // The copy's own requests (limits.h), which judge the copy.
    Row("  the copy's requests (" + size + ", " + std::to_string(kCopySenders) + " senders)",
        LimitText(copy_bulk_, "docs/s"));
    Row("    the nodes' CPU per document, their cores busy",
        Fixed(PerDocumentUs(copy_bulk_elastic_cpu_, copy_bulk_.count), 2) + " us, " +
            Fixed(copy_bulk_.seconds > 0 ? copy_bulk_elastic_cpu_ / copy_bulk_.seconds : 0, 2));
    Row("  bodies of the copy's size only, as above", LimitText(copy_size_bulk_, "docs/s"));
    Row("    the nodes' CPU per document",
        Fixed(PerDocumentUs(copy_size_bulk_elastic_cpu_, copy_size_bulk_.count), 2) + " us");
  }
}

Bench::CopySummary Bench::SummarizeCopies() const {
  CopySummary summary;
  if (copies_.empty()) return summary;
  std::vector<const DaemonRun*> by_rate;
  for (const DaemonRun& run : copies_) {
    by_rate.push_back(&run);
    summary.peak_rss_mib = std::max(summary.peak_rss_mib, run.replay.peak_rss_mib);
    const double growth = run.replay.rss_end_mib - run.replay.rss_half_mib;
    summary.growth_mib = &run == &copies_.front() ? growth : std::max(summary.growth_mib, growth);
  }
  std::sort(by_rate.begin(), by_rate.end(), [](const DaemonRun* a, const DaemonRun* b) {
    return a->replay.DocsPerSecond() < b->replay.DocsPerSecond();
  });
  summary.median = by_rate[by_rate.size() / 2];
  const double rate = summary.median->replay.DocsPerSecond();
  summary.ratio = copy_bulk_.PerSecond() > 0 ? rate / copy_bulk_.PerSecond() : 0;
  summary.ratio_copy_size = copy_size_bulk_.PerSecond() > 0 ? rate / copy_size_bulk_.PerSecond() : 0;
  summary.ratio_default_bodies = bulk_.PerSecond() > 0 ? rate / bulk_.PerSecond() : 0;
  return summary;
}

void Bench::PrintCopies(const CopySummary& summary) {
  if (!summary.median) return;
  std::printf("\nquorvelle -copy of the documents already in MongoDB\n");
  for (const DaemonRun& run : copies_) {
    const ReplayFigures& c = run.replay;
    if (copies_.size() > 1)
      std::printf("  run %zu%s\n", &run - &copies_.front() + 1, &run == summary.median ? " (median)" : "");
    Row("throughput", Rate(c.DocsPerSecond(), "docs/s") + "  (first documents at " + Fixed(c.seconds_to_first, 2) +
                          " s; all in " + Fixed(c.seconds_to_all, 2) + " s)");
    std::string per_document = Fixed(PerDocumentUs(c.cpu_seconds, options_.docs), 2);
    for (const auto& [name, seconds] : run.standins)
      per_document += " / " + Fixed(PerDocumentUs(seconds, options_.docs), 2);
    Row("CPU per document: quorvelle / testbed-mongod / the nodes", per_document + " us");
    // Whether the copy kept the nodes as busy as its limit did.
    if (run.standins.size() > 1 && c.seconds_to_all > 0 && copy_bulk_.seconds > 0)
      Row("the nodes' cores busy; at the limit in the copy's requests",
          Fixed(run.standins[1].second / c.seconds_to_all, 2) + "; " +
              Fixed(copy_bulk_elastic_cpu_ / copy_bulk_.seconds, 2));
    Row("peak RSS", Fixed(c.peak_rss_mib, 1) + " MiB");
    Row("RSS at half / all documents", Fixed(c.rss_half_mib, 1) + " / " + Fixed(c.rss_end_mib, 1) + " MiB");
    WhereTimeWent(run, options_.docs, cores_.all_count());
    Row("exit status, error lines", std::to_string(run.exit_status) + ", " +
                                        std::to_string(std::count(run.errors.begin(), run.errors.end(), '\n')));
    if (!run.errors.empty()) std::printf("%s", ErrorLines(run.errors, 5).c_str());
  }
  Row("ratio of the bulk intake limit in the copy's requests", Fixed(summary.ratio, 2));
  Row("ratio of the limit in bodies of the copy's size only", Fixed(summary.ratio_copy_size, 2));
  Row("ratio of the bulk intake limit in the oplog path's bodies", Fixed(summary.ratio_default_bodies, 2));
}

void Bench::PrintCopyTargets(const CopySummary& summary) {
  if (!summary.median) return;
  Row("copy throughput >= 0.8 of the bulk intake limit",
      Fixed(summary.ratio, 2) + "  " + Verdict(summary.ratio >= 0.8));
  Row("copy peak RSS < 64 MiB", Fixed(summary.peak_rss_mib, 1) + " MiB  " + Verdict(summary.peak_rss_mib < 64));
  Row("copy: no RSS growth over the second half (within 2 MiB)", (summary.growth_mib >= 0 ? "+" : "") +
                                                                     Fixed(summary.growth_mib, 1) + " MiB  " +
                                                                     Verdict(summary.growth_mib <= 2));
}

void Bench::PrintCopyLine(const CopySummary& summary) {
  if (!summary.median) return;
  // The words up to the peak RSS are the ones scripts read.
  std::printf(
      "copy: %.0f docs/s, ratio %.2f of bulk intake limit, peak RSS %.1f MiB; ratio %.2f of the limit in bodies "
      "of the copy's size only, %.2f in the oplog path's bodies\n",
      summary.median->replay.DocsPerSecond(), summary.ratio, summary.peak_rss_mib, summary.ratio_copy_size,
      summary.ratio_default_bodies);
}

void Bench::PrintReport() {
  const CopySummary copy = SummarizeCopies();
  if (runs_.empty()) {
    PrintLimits();
    PrintCopies(copy);
    std::printf("\ntargets\n");
    PrintCopyTargets(copy);
    std::printf("\n");
    PrintCopyLine(copy);
    return;
  }
  const DaemonRun& main = runs_.front();
  std::string settings = "-replay";
  for (const std::string& flag : QuorvelleFlags(options_)) settings += " " + flag;
  settings += " -f <" + std::to_string(options_.es_nodes) + " elasticsearch-hosts" +
              (options_.transform ? ", a transform of every collection>" : ">");

  PrintLimits();
  // The finds quorvelle makes depend on its batch size; the other limit
  // is no bound on it.
  const bool single = options_.fetch_batch_size == 1;
  const Limit& finds = single ? single_finds_ : batched_finds_;
  double lowest = std::min({oplog_.PerSecond(), finds.PerSecond(), bulk_.PerSecond()});
  const char* lowest_name = lowest == oplog_.PerSecond()  ? "oplog read"
                            : lowest == bulk_.PerSecond() ? "bulk ingest"
                            : single                      ? "single finds"
                                                          : "finds of 100 _ids";
  Row("lowest limit for this run", Rate(lowest, "docs/s") + " (" + lowest_name + ")");
  Row("(oplog read and finds of 100 at once, per document both)", LimitText(together_, "docs/s"));

  std::printf("\nquorvelle %s\n", settings.c_str());
  const ReplayFigures& r = main.replay;
  const double ratio = lowest > 0 ? r.DocsPerSecond() / lowest : 0;
  // The least CPU any client spends per document on the same work, each
  // part measured on the benchmark's own threads in this run: reading the
  // oplog entries and the documents with libmongoc, writing their JSON and
  // action lines with the project's writer, sending prebuilt bulk bodies.
  const double oplog_us = PerDocumentUs(oplog_.cpu_seconds, oplog_.count);
  const double finds_us = PerDocumentUs(batched_finds_.cpu_seconds, batched_finds_.count);
  const double json_us = PerDocumentUs(bulk_.write_cpu_seconds, bulk_.count);
  const double send_us = PerDocumentUs(bulk_.cpu_seconds, bulk_.count);
  const double minimal_us = oplog_us + finds_us + json_us + send_us;
  const double cpu_per_doc_us = PerDocumentUs(r.cpu_seconds, options_.docs);
  const double cpu_ratio = minimal_us > 0 ? cpu_per_doc_us / minimal_us : 0;
  Row("throughput", Rate(r.DocsPerSecond(), "docs/s") + "  (" + std::to_string(r.counted_docs) + " docs in " +
                        Fixed(r.seconds_to_counted, 2) + " s, the first at " + Fixed(r.seconds_to_first, 2) +
                        " s; all " + std::to_string(options_.docs) + " in " +
                        Fixed(r.seconds_to_all, 2) + " s)");
  Row("ratio of the lowest limit", Fixed(ratio, 2));
  Row("CPU seconds per 10,000 documents", Fixed(r.cpu_seconds / (static_cast<double>(options_.docs) / 10000.0), 3) +
                                              "  (" + Fixed(r.cpu_seconds, 2) + " s in all)");
  Row("CPU per document, quorvelle against the minimal work",
      Fixed(cpu_per_doc_us, 2) + " us against " + Fixed(minimal_us, 2) + " us: " + Fixed(cpu_ratio, 2) + "x");
  Row("  (minimal: oplog read / finds of 100 / JSON and action lines / bulk sends)",
      Fixed(oplog_us, 2) + " / " + Fixed(finds_us, 2) + " / " + Fixed(json_us, 2) + " / " + Fixed(send_us, 2) + " us");
  Row("peak RSS", Fixed(r.peak_rss_mib, 1) + " MiB");
  Row("RSS at half / all documents", Fixed(r.rss_half_mib, 1) + " / " + Fixed(r.rss_end_mib, 1) + " MiB");
  WhereTimeWent(main, options_.docs, cores_.all_count());
  if (main.steady) {
    const SteadyFigures& s = *main.steady;
    Row("steady load: writes, rate",
        std::to_string(s.written) + " at " + Fixed(s.achieved_rate, 0) + " writes/s" +
            (s.arrived < s.written ? "  (" + std::to_string(s.written - s.arrived) + " never arrived)" : ""));
    Row("write-to-Elasticsearch delay p50 / p99 / max",
        Fixed(s.p50_ms, 1) + " / " + Fixed(s.p99_ms, 1) + " / " + Fixed(s.max_ms, 1) + " ms");
  }
  Row("exit status, error lines", std::to_string(main.exit_status) + ", " +
                                      std::to_string(std::count(main.errors.begin(), main.errors.end(), '\n')));
  if (!main.errors.empty()) std::printf("%s", ErrorLines(main.errors, 5).c_str());

  for (size_t i = 1; i < runs_.size(); ++i) {
    const DaemonRun& run = runs_[i];
    std::printf("\nquorvelle %s %s\n", settings.c_str(), run.name.c_str());
    Row("throughput",
        Rate(run.replay.DocsPerSecond(), "docs/s") + "  (all in " + Fixed(run.replay.seconds_to_all, 2) + " s)");
    Row("CPU seconds per 10,000 documents",
        Fixed(run.replay.cpu_seconds / (static_cast<double>(options_.docs) / 10000.0), 3));
    Row("peak RSS", Fixed(run.replay.peak_rss_mib, 1) + " MiB");
    WhereTimeWent(run, options_.docs, cores_.all_count());
    Row("exit status, error lines", std::to_string(run.exit_status) + ", " +
                                        std::to_string(std::count(run.errors.begin(), run.errors.end(), '\n')));
    if (!run.errors.empty()) std::printf("%s", ErrorLines(run.errors, 5).c_str());
  }

  PrintCopies(copy);

  if (!unscraped_.empty()) {
    std::printf("\nquorvelle %s -http-listen, unscraped and scraped %d/s in turn\n", settings.c_str(),
                kScrapesPerSecond);
    for (const std::vector<DaemonRun>* runs : {&unscraped_, &scraped_})
      for (const DaemonRun& run : *runs)
        Row(run.name, Rate(run.replay.DocsPerSecond(), "docs/s") + ", " +
                          Fixed(run.replay.cpu_seconds / (static_cast<double>(options_.docs) / 10000.0), 3) +
                          " CPU s per 10,000 docs");
  }

  PrintTransactions(settings);

  double versus_single = 0;
  if (sharded_) {
    versus_single = r.DocsPerSecond() > 0 ? sharded_->replay.DocsPerSecond() / r.DocsPerSecond() : 0;
    std::printf("\nquorvelle %s through a router in front of %lld shards\n", settings.c_str(),
                static_cast<long long>(options_.shards));
    Row("throughput", Rate(sharded_->replay.DocsPerSecond(), "docs/s") + "  (first documents at " +
                          Fixed(sharded_->replay.seconds_to_first, 2) + " s; all in " +
                          Fixed(sharded_->replay.seconds_to_all, 2) + " s)");
    Row("ratio of the single replica set's throughput", Fixed(versus_single, 2));
    Row("CPU seconds per 10,000 documents",
        Fixed(sharded_->replay.cpu_seconds / (static_cast<double>(options_.docs) / 10000.0), 3));
    Row("peak RSS", Fixed(sharded_->replay.peak_rss_mib, 1) + " MiB");
    WhereTimeWent(*sharded_, options_.docs, cores_.all_count());
    Row("exit status, error lines",
        std::to_string(sharded_->exit_status) + ", " +
            std::to_string(std::count(sharded_->errors.begin(), sharded_->errors.end(), '\n')));
    if (!sharded_->errors.empty()) std::printf("%s", ErrorLines(sharded_->errors, 5).c_str());
  }

  std::printf("\ntargets\n");
  Row("throughput >= 0.8 of the lowest limit", Fixed(ratio, 2) + "  " + Verdict(ratio >= 0.8));
  if (runs_.size() == 3) {
    const double versus_one =
        runs_[1].replay.DocsPerSecond() > 0 ? r.DocsPerSecond() / runs_[1].replay.DocsPerSecond() : 0;
    const double resume_share = r.DocsPerSecond() > 0 ? runs_[2].replay.DocsPerSecond() / r.DocsPerSecond() : 0;
    Row("throughput >= 5x that of -fetch-batch-size 1", Fixed(versus_one, 1) + "x  " + Verdict(versus_one >= 5));
    Row("-resume throughput >= 0.5 of resume off", Fixed(resume_share, 2) + "  " + Verdict(resume_share >= 0.5));
  }
  PrintTransactionsTarget();
  Row("CPU per document <= 1.5x the minimal work", Fixed(cpu_ratio, 2) + "x  " + Verdict(cpu_ratio <= 1.5));
  double scrape_change = 0, unscraped_rate = 0, scraped_rate = 0, cpu_change = 0;
  int64_t scrapes = 0, failed_scrapes = 0;
  if (!unscraped_.empty() && !scraped_.empty()) {
    // CPU seconds per document move far less with the machine's other
    // load than throughput does; both are shown.
    double unscraped_cpu = 0, scraped_cpu = 0;
    for (const DaemonRun& run : unscraped_) {
      unscraped_rate += run.replay.DocsPerSecond() / unscraped_.size();
      unscraped_cpu += run.replay.cpu_seconds / unscraped_.size();
    }
    for (const DaemonRun& run : scraped_) {
      scraped_rate += run.replay.DocsPerSecond() / scraped_.size();
      scraped_cpu += run.replay.cpu_seconds / scraped_.size();
      scrapes += run.scrapes;
      failed_scrapes += run.failed_scrapes;
    }
    scrape_change = unscraped_rate > 0 ? (scraped_rate - unscraped_rate) / unscraped_rate : 0;
    cpu_change = unscraped_cpu > 0 ? (scraped_cpu - unscraped_cpu) / unscraped_cpu : 0;
    Row("scraping /metrics " + std::to_string(kScrapesPerSecond) + "/s changes throughput < 5%",
        Fixed(scrape_change * 100, 1) + "%  " + Verdict(std::abs(scrape_change) < 0.05 && failed_scrapes == 0));
  }
  if (sharded_)
    Row("shard mode >= 2x the single replica set's throughput",
        Fixed(versus_single, 2) + "x  " + Verdict(versus_single >= 2));
  Row("peak RSS < 64 MiB", Fixed(r.peak_rss_mib, 1) + " MiB  " + Verdict(r.peak_rss_mib < 64));
  // Allocator noise aside, the second half must not need more memory.
  const double growth = r.rss_end_mib - r.rss_half_mib;
  Row("no RSS growth over the second half (within 2 MiB)",
      (growth >= 0 ? "+" : "") + Fixed(growth, 1) + " MiB  " + Verdict(growth <= 2));
  PrintCopyTargets(copy);
  if (main.steady) {
    const double bound = kFlushPeriodMs + 100;
    Row("p99 delay < flush period + 100 ms (" + Fixed(bound, 0) + " ms)",
        Fixed(main.steady->p99_ms, 1) + " ms  " + Verdict(main.steady->p99_ms < bound));
    Row("max delay <= flush period + 100 ms",
        Fixed(main.steady->max_ms, 1) + " ms  " + Verdict(main.steady->max_ms <= bound));
  }
  std::printf("\nreplication: %.0f docs/s, ratio %.2f of limit, peak RSS %.1f MiB\n", r.DocsPerSecond(), ratio,
              r.peak_rss_mib);
  std::printf("cpu per document: %.2f us, %.2fx the minimal work (%.2f us)\n", cpu_per_doc_us, cpu_ratio, minimal_us);
  PrintCopyLine(copy);
  if (sharded_)
    std::printf("shard mode: %.0f docs/s over %lld shards, %.2fx the single replica set\n",
                sharded_->replay.DocsPerSecond(), static_cast<long long>(options_.shards), versus_single);
  PrintTransactionsLine();
  if (!unscraped_.empty() && !scraped_.empty()) {
    std::printf(
        "scrape cost: %.0f docs/s unscraped, %.0f docs/s scraped %d/s (%lld scrapes, %lld failed), change %+.1f%%; "
        "CPU per document %+.1f%%\n",
        unscraped_rate, scraped_rate, kScrapesPerSecond, static_cast<long long>(scrapes),
        static_cast<long long>(failed_scrapes), scrape_change * 100, cpu_change * 100);
  }
}

}  // namespace
}  // namespace bench

// Parses the options, sets up both client libraries around the benchmark and returns its status.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bench::ParsedCommandLine parsed = bench::ParseBenchOptions(args);
  // No options means either a request answered by the message alone, with status 0 and printed to
  // stdout, or a mistake reported on stderr.
  if (!parsed.options) {
    std::fprintf(parsed.exit_status == 0 ? stdout : stderr, "%s", parsed.message.c_str());
    return parsed.exit_status;
  }
  // Both libraries are initialised here, while the program has started no threads of its own and
  // before any client exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  mongoc_init();
  // The Bench is a temporary, destroyed at the end of this statement, so what it owns is gone
  // before the libraries are cleaned up.
  int status = bench::Bench(*parsed.options).Run();
  mongoc_cleanup();
  curl_global_cleanup();
  return status;
}
