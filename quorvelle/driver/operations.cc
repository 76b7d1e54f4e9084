/*
 * Serves the daemon's metrics, health and status, and feeds the service notifier from the same
 * judgement. Start brings up the HTTP server, whose three callbacks call back into this object,
 * and then a sampling thread that asks MongoDB for its newest operation. The sampler leaves its
 * results in the shared metrics and, under sample_mu_, in the last error and the per-shard
 * positions; Health, LagSeconds and StatusJson read them from there, so a request does not itself
 * wait on MongoDB. Tick, Ready and Stopping report the state to the notifier.
 */
#include "quorvelle/driver/operations.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "common/bson.h"
#include "common/log.h"
#include "common/mongoc_handles.h"
#include "common/thread_name.h"
#include "common/utf8.h"
#include "quorvelle/driver/shutdown.h"

namespace quorvelle {

extern const char kVersion[];

namespace {

// Paces the sampler, and also the notifier's status ticks when no watchdog asks for a pace of its
// own.
constexpr std::chrono::seconds kSamplePeriod{1};
constexpr size_t kLastErrorMax = 1000;

// Uses gmtime_r because gmtime shares one static buffer between threads. Time 0 gives
// "1970-01-01T00:00:00Z", 20 characters, well inside the buffer.
std::string UtcText(time_t when) {
  struct tm utc;
  gmtime_r(&when, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

common::Status Ping(mongoc_client_t* client) {
  common::BsonDoc ping(BCON_NEW("ping", BCON_INT32(1)));
  bson_error_t error;
  if (!mongoc_client_command_simple(client, "admin", ping.get(), nullptr, nullptr, &error))
    return common::Status::Error(error.message);
  return common::Status();
}

// A plain integer, so that a start time fits in the atomic sampling_since_, where 0 means that no
// sample is running.
int64_t SteadyNanos(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

nlohmann::json Position(int64_t position) {
  return {{"seconds", tailer::TimestampSeconds(position)}, {"ordinal", tailer::TimestampOrdinal(position)}};
}

}  // namespace

// Cuts from the first '?' on, after the password is redacted: "host/db?a=b" is shown as "host/db".
std::string RedactedUrl(const std::string& url) {
  // Options after '?' may carry secrets of their own (a key file's
  // password, a session token): none of them is shown.
  std::string redacted = common::RedactUrlPassword(url);
  const size_t query = redacted.find('?');
  if (query != std::string::npos) redacted.resize(query);
  return redacted;
}

Operations::Operations(const configOptions& configuration, metrics::Metrics& metrics, MongoSession* mongo,
                       tailer::Options oplog, Probes probes)
    : configuration_(configuration),
      metrics_(metrics),
      mongo_(mongo),
      oplog_(std::move(oplog)),
      probes_(std::move(probes)) {}

// The flag is set under mu_ so that the sampler cannot miss the wake-up between testing it and
// going to sleep. The join still waits for a sample in progress. The server goes here, while the
// members its callbacks read still exist.
Operations::~Operations() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (sampler_.joinable()) sampler_.join();
  server_.reset();
}

// An empty listen setting succeeds with neither server nor sampler. The sampler starts last, so a
// failed bind returns with no thread running.
common::Status Operations::Start() {
  if (configuration_.HttpListen.empty()) return common::Status();
  http::Sources sources;
  sources.metrics = [this] { return Exposition(); };
  sources.health = [this] { return Health(); };
  sources.status = [this] { return StatusJson(); };
  server_ = std::make_unique<http::OpsServer>(std::move(sources));
  if (common::Status started = server_->Start(configuration_.HttpListen); !started.ok()) return started;
  common::infoLog.Printf("Serving /metrics, /healthz and /status on %s (port %d)", configuration_.HttpListen.c_str(),
                         server_->port());
  if (mongo_)
    sampler_ = std::thread([this] {
      common::SetThreadName("lag-sampler");
      SampleLag();
    });
  return common::Status();
}

void Operations::SampleLag() {
  common::PooledClient client(*mongo_);
  if (!client) return;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // The lock is let go for the sample, which may block for long, so that the destructor can set
    // stop_ meanwhile.
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    sampling_since_.store(SteadyNanos(started), std::memory_order_relaxed);
    common::Status answered = SampleOnce(client.get());
    sampling_since_.store(0, std::memory_order_relaxed);
    if (answered.ok())
      metrics::MarkReachable(metrics_.mongo_failing_since);
    else
      metrics::MarkFailing(metrics_.mongo_failing_since, started);
    {
      std::lock_guard<std::mutex> sample(sample_mu_);
      mongo_error_ = answered.ok() ? std::string() : answered.message();
    }
    lock.lock();
    // Counts from the start of the sample: one that took 0.3 s is followed by a wait of 0.7 s, and
    // one that took over a second by none. If stop_ was set during the sample, the predicate ends
    // the wait at once.
    cv_.wait_until(lock, started + kSamplePeriod, [this] { return stop_; });
  }
}

common::Status Operations::SampleOnce(mongoc_client_t* client) {
  // An empty optional means there are no shards to ask about, and the oplog is read directly
  // through this client. Otherwise the probe brings the shards' positions.
  auto shards = probes_.shard_newest ? probes_.shard_newest() : std::nullopt;
  if (!shards) {
    common::Result<tailer::MongoTimestamp> newest = ReadNewestOperation(client, oplog_);
    if (!newest.ok()) return newest.status();
    metrics_.newest_oplog.store(*newest, std::memory_order_relaxed);
    metrics_.oplog_sampled.store(true, std::memory_order_relaxed);
    return common::Status();
  }
  // The shards' positions come from the probe, not through this client, so the router needs a
  // check of its own; its errors carry a prefix that tells them from a shard's.
  if (common::Status router = Ping(client); !router.ok()) return common::Status::Error("router: " + router.message());
  if (!shards->ok()) return shards->status();
  std::map<std::string, tailer::MongoTimestamp> each = std::move(*shards).value();
  if (each.empty()) return common::Status();  // the shards' tailers are not started yet
  tailer::MongoTimestamp newest = 0;
  for (const auto& [id, position] : each) newest = std::max(newest, position);
  metrics_.newest_oplog.store(newest, std::memory_order_relaxed);
  metrics_.oplog_sampled.store(true, std::memory_order_relaxed);
  std::lock_guard<std::mutex> sample(sample_mu_);
  shard_newest_ = std::move(each);
  return common::Status();
}

// Gives no value until a first sample succeeded, so that an unknown lag is not taken for zero.
// With the newest operation at second 105 and 100 reached, the lag is 5; with 106 reached, the
// difference is -1 and the answer 0.
std::optional<double> Operations::LagSeconds() const {
  if (!metrics_.oplog_sampled.load(std::memory_order_relaxed)) return std::nullopt;
  const int64_t newest = metrics_.newest_oplog.load(std::memory_order_relaxed);
  const int64_t reached = probes_.reached ? probes_.reached() : 0;
  // The sample may be up to a second older than the position reached.
  const int64_t behind = metrics::PositionSeconds(newest) - metrics::PositionSeconds(reached);
  return behind > 0 ? static_cast<double>(behind) : 0.0;
}

metrics::Snapshot Operations::TakeSnapshot() const {
  metrics::Snapshot s = probes_.snapshot ? probes_.snapshot() : metrics::Snapshot{};
  s.version = kVersion;
  s.lag_seconds = LagSeconds();
  return s;
}

std::string Operations::Exposition() const { return metrics::WriteExposition(metrics_, TakeSnapshot()); }

metrics::Health Operations::Health() const {
  metrics::HealthInputs in;
  in.stopping = probes_.stopping && probes_.stopping();
  in.tailing_ended = probes_.tailing_ended && probes_.tailing_ended();
  in.now = std::chrono::steady_clock::now();
  if (configuration_.HealthUnreachableSeconds > 0)
    in.threshold = std::chrono::seconds(configuration_.HealthUnreachableSeconds);
  metrics::Health health = metrics::JudgeHealth(metrics_, in);
  // A server that takes connections and never answers holds a sample for
  // the whole server-selection time: a sample that long overdue is an
  // outage already.
  const int64_t sampling = sampling_since_.load(std::memory_order_relaxed);
  // A sample that began after in.now was taken gives a small negative wait, which the signed
  // arithmetic keeps below a positive threshold.
  const auto waited = std::chrono::nanoseconds(sampling == 0 ? 0 : SteadyNanos(in.now) - sampling);
  if (health.ok && !in.stopping && waited > in.threshold)
    return {false, "MongoDB unreachable for " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) +
                       " s: no answer yet"};
  // Tests for a prefix: only a reason that begins with "MongoDB" gets the sampler's last error
  // appended.
  if (!health.ok && health.reason.rfind("MongoDB", 0) == 0) {
    std::lock_guard<std::mutex> sample(sample_mu_);
    if (!mongo_error_.empty()) health.reason += ": " + std::string(common::utf8::CutAt(mongo_error_, kLastErrorMax));
  }
  return health;
}

std::string Operations::StatusJson() const {
  const configOptions& c = configuration_;
  const metrics::Snapshot s = TakeSnapshot();
  const metrics::Health health = Health();
  nlohmann::json elastic_urls = nlohmann::json::array();
  // A host list that is not empty takes precedence over the single URL, and each address is
  // redacted on its own.
  if (c.ElasticHosts && !c.ElasticHosts->empty()) {
    for (const std::string& host : *c.ElasticHosts) elastic_urls.push_back(RedactedUrl(host));
  } else {
    elastic_urls.push_back(RedactedUrl(c.ElasticUrl));
  }
  nlohmann::json config = {
      {"mongo-url", RedactedUrl(c.MongoUrl)},
      {"elasticsearch-urls", elastic_urls},
      {"elasticsearch-api-key", c.ElasticApiKey.empty() ? "" : "(set)"},
      {"namespace-regex", c.NsRegex},
      {"namespace-exclude-regex", c.NsExcludeRegex},
      {"resume", c.Resume},
      {"resume-name", c.ResumeName},
      {"replay", c.Replay},
      {"cluster-name", c.ClusterName},
      {"worker", c.Worker},
      {"index-files", c.IndexFiles},
      {"dead-letter-file", c.DeadLetterFile},
      {"http-listen", c.HttpListen},
  };
  // Starts as an object so that a daemon with no namespaces yet writes {} and not null; copies and
  // shards do the same.
  nlohmann::json namespaces = nlohmann::json::object();
  metrics_.namespaces.ForEach([&](const metrics::NamespaceCounts& n) {
    namespaces[n.ns] = {{"operations", n.operations.value()},
                        {"transform_calls", n.transform_calls.value()},
                        {"transform_failures", n.transform_failures.value()}};
  });
  nlohmann::json copies = nlohmann::json::object();
  for (const metrics::CopyCounts& copy : s.copies)
    copies[copy.ns] = {{"copied", copy.copied}, {"estimated", copy.estimated}, {"done", copy.done}};
  nlohmann::json shards = nlohmann::json::object();
  {
    // Health, called above, may take this same mutex, which is not recursive, so it must not be
    // called inside this block.
    std::lock_guard<std::mutex> sample(sample_mu_);
    for (const auto& [id, newest] : shard_newest_) shards[id] = {{"newest_in_oplog", Position(newest)}};
  }
  nlohmann::json last_error = nullptr;
  const common::LineLog::Line line = common::errorLog.LastLine();
  if (line.when != 0)
    last_error = {{"message", std::string(common::utf8::CutAt(line.message, kLastErrorMax))},
                  {"time", UtcText(line.when)}};
  nlohmann::json status = {
      {"version", s.version},
      {"healthy", health.ok},
      {"unhealthy_reason", health.reason},
      {"role", s.active ? "active" : "standby"},
      {"configuration", config},
      {"positions",
       {{"handed_on", Position(metrics_.position_handed.load(std::memory_order_relaxed))},
        {"saved", Position(metrics_.position_saved.load(std::memory_order_relaxed))},
        {"newest_in_oplog", Position(metrics_.newest_oplog.load(std::memory_order_relaxed))}}},
      {"shards", shards},
      {"lag_seconds", s.lag_seconds ? nlohmann::json(*s.lag_seconds) : nlohmann::json(nullptr)},
      {"queues",
       {{"tailer", s.tailer_queue},
        {"indexer", s.indexer_queue},
        {"actions_in_flight", metrics_.actions_in_flight.value()},
        {"unsettled_operations", s.unsettled}}},
      {"last_error", last_error},
      {"namespaces", namespaces},
      {"copies", copies},
  };
  // Invalid UTF-8 in a namespace or an error is replaced, never thrown on.
  return status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::chrono::milliseconds> Operations::tick_period() const {
  if (!notifier_.enabled()) return std::nullopt;
  // The cast truncates, so a period of 500 microseconds would become 0 ms and leave a tick always
  // due; the floor of 1 ms prevents that.
  if (auto period = notifier_.watchdog_period())
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*period));
  return std::chrono::milliseconds(kSamplePeriod);
}

void Operations::Tick() {
  if (!notifier_.enabled()) return;
  // Comes before the stopping test, so the watchdog is still fed during a shutdown, while the
  // return below keeps the "shutting down" status from being overwritten. Poor health does not
  // hold the signal back either: it tells that ticks run, not that MongoDB answers.
  if (notifier_.watchdog_period()) notifier_.Watchdog();
  if (probes_.stopping && probes_.stopping()) return;
  const metrics::Health health = Health();
  const bool active = probes_.snapshot ? probes_.snapshot().active : true;
  notifier_.Status(!health.ok ? "unhealthy: " + health.reason : active ? "tailing" : "standby");
}

void Operations::Ready() {
  notifier_.Ready();
  // Sends a first status at once instead of leaving it to the next tick.
  Tick();
}

void Operations::Stopping() {
  notifier_.Status("shutting down");
  notifier_.Stopping();
}

}  // namespace quorvelle
