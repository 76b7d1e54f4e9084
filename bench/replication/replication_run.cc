/*
 * Measures how documents written to MongoDB turn up in Elasticsearch while the daemon runs, by
 * polling document counts against a steady clock. WatchReplay follows a copy of known size and
 * notes when the count passes certain marks. RunSteadyLoad writes at a fixed rate from a second
 * thread while the calling thread polls, then pairs write and arrival times by position to get
 * delays. Both return an error text or nothing and leave their numbers in `figures`. Times are
 * those of the poll that saw the change, so they are no finer than the polling step plus the
 * requests.
 */
#include "bench/replication/replication_run.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "bench/replication/process_stats.h"
#include "common/mongoc_handles.h"
#include "tests/support/http_client.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::HttpAnswer;
using testsupport::HttpClient;

constexpr std::chrono::milliseconds kWatchStep{2};

// The documents the indexes matching `pattern` hold on one node: 0 while
// none exists, -1 when the answer cannot be read.
int64_t CountDocuments(HttpClient& client, const std::string& pattern) {
  HttpAnswer answer = client.Send("GET", "/" + pattern + "/_count");
  if (answer.status == 404) return 0;
  if (answer.status != 200) return -1;
  // With exceptions off, a malformed body parses to a discarded value, which the is_object test
  // below turns into -1.
  nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
  if (!json.is_object() || !json.contains("count") || !json["count"].is_number_integer()) return -1;
  return json["count"].get<int64_t>();
}

// One connection to each node; the nodes store apart, so a count is the sum
// of theirs.
class Counter {
 public:
  // The clients live as long as the Counter, so each poll reuses them.
  explicit Counter(const std::vector<std::string>& urls) {
    for (const std::string& url : urls) nodes_.push_back(std::make_unique<HttpClient>(url, kRequestTimeout));
  }
  // -1 when any node's answer cannot be read.
  int64_t Count(const std::string& pattern) {
    int64_t sum = 0;
    for (auto& node : nodes_) {
      const int64_t count = CountDocuments(*node, pattern);
      // A partial sum would look like a real but lower count, so one unreadable node voids the
      // whole poll.
      if (count < 0) return -1;
      sum += count;
    }
    return sum;
  }

 private:
  std::vector<std::unique_ptr<HttpClient>> nodes_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Signal 0 only tests that the pid exists, which still holds for an ended child nobody has waited
// for. ReadProcessStats finds no memory lines for such a process and settles that case.
bool Alive(pid_t pid) { return kill(pid, 0) == 0 && ReadProcessStats(pid).has_value(); }

// The nearest-rank quantile of sorted values.
double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  // For 10 values, q = 0.99 gives ceil(9.9) = 10, the largest, and q = 0.5 gives rank 5, which is
  // sorted[4]. The clamp needs at least one value, hence the early return above.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace

std::optional<std::string> WatchReplay(pid_t daemon, const std::vector<std::string>& elastic_urls,
                                       const std::string& pattern, int64_t expected, Clock::time_point started,
                                       ReplayFigures* figures) {
  Counter elastic(elastic_urls);
  // A batch closes at 100 items at the most, so at most that many (and
  // never more than a hundredth of the run) wait for the time flush.
  const int64_t tail = std::min<int64_t>(100, expected / 100);
  // 50,000 expected documents give a tail of 100 and a mark of 49,900; 2,000 give 20 and 1,980.
  figures->counted_docs = expected - tail;
  // Starting below zero makes a first count of 0 register as progress. An unreadable count of -1
  // never does, so a node that keeps failing runs into the stall limit as well.
  int64_t last_count = -1;
  Clock::time_point last_progress = Clock::now();
  bool half_seen = false, counted_seen = false;
  for (;;) {
    const int64_t count = elastic.Count(pattern);
    // Taken after the answer, so the time spent on the requests is part of every figure.
    const Clock::time_point now = Clock::now();
    std::optional<ProcessStats> stats = ReadProcessStats(daemon);
    // Tested before the count is used: a daemon that has ended is an error even if this poll saw
    // all documents.
    if (!stats || !Alive(daemon)) return "quorvelle ended before Elasticsearch held every document";
    if (count > last_count) {
      last_count = count;
      last_progress = now;
    }
    // Zero doubles as "not seen yet", so `figures` must come in with first_count at 0. The first
    // sighting may already hold many documents, which is why their number is kept. The marks below
    // are separate tests because one poll can pass several at once.
    if (figures->first_count == 0 && count > 0) {
      figures->first_count = count;
      figures->seconds_to_first = Seconds(now - started);
    }
    if (!half_seen && count >= expected / 2) {
      half_seen = true;
      figures->rss_half_mib = stats->rss_mib;
    }
    if (!counted_seen && count >= figures->counted_docs) {
      counted_seen = true;
      figures->seconds_to_counted = Seconds(now - started);
    }
    if (count >= expected) {
      figures->seconds_to_all = Seconds(now - started);
      figures->cpu_seconds = stats->cpu_seconds;
      figures->threads = ReadThreadCpu(daemon, "quorvelle", "event loop");
      figures->rss_end_mib = stats->rss_mib;
      figures->peak_rss_mib = stats->peak_rss_mib;
      // The figures are filled in before this test, so they are there for a surplus too.
      if (count > expected) return "Elasticsearch holds " + std::to_string(count) + " documents, more than written";
      return std::nullopt;
    }
    if (now - last_progress > kStallLimit)
      return "no document arrived for " + std::to_string(kStallLimit.count()) + " s; Elasticsearch holds " +
             std::to_string(std::max<int64_t>(count, 0)) + " of " + std::to_string(expected);
    // A copy lasts a few tenths of a second: a coarser step would add
    // tens of milliseconds to its first and last documents.
    std::this_thread::sleep_for(kWatchStep);
  }
}

std::optional<std::string> RunSteadyLoad(pid_t daemon, const std::string& mongo_url,
                                         const std::vector<std::string>& elastic_urls, const DocumentMaker& maker,
                                         int64_t first_seq, double rate, double seconds,
                                         std::chrono::milliseconds drain, SteadyFigures* figures) {
  // The fraction is dropped: a rate of 3 over 0.5 s makes 1 document.
  const int64_t total = static_cast<int64_t>(rate * seconds);
  // Sized up front so that the writer fills its slots without moving the vector. This thread reads
  // `written` only after the join, and `arrived` belongs to it alone.
  std::vector<Clock::time_point> written(static_cast<size_t>(total));
  std::vector<Clock::time_point> arrived(static_cast<size_t>(total));
  std::atomic<int64_t> writes_done{0};
  std::atomic<bool> writer_failed{false};
  // Not atomic: the writer sets it before raising writer_failed, and it is read only after the
  // join.
  std::string writer_error;
  const std::string index = std::string(kBenchDatabase) + "." + kLatencyCollection;

  const Clock::time_point start = Clock::now();
  std::thread writer([&] {
    common::MongoUri uri(mongoc_uri_new(mongo_url.c_str()));
    mongoc_client_t* client = uri ? mongoc_client_new_from_uri(uri.get()) : nullptr;
    if (!client) {
      writer_error = "no MongoDB client for " + mongo_url;
      writer_failed = true;
      return;
    }
    {
      // The inner block releases the collection before the client it came from is destroyed.
      common::MongoCollection collection(mongoc_client_get_collection(client, kBenchDatabase, kLatencyCollection));
      for (int64_t i = 0; i < total; ++i) {
        // Reckoned from the start, not from the previous write: at 200 per second, document 3 is
        // due at 15 ms. After a slow insert the overdue ones follow without a pause, so the
        // average rate holds.
        const Clock::time_point due =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
        std::this_thread::sleep_until(due);
        common::BsonDoc doc = maker.Make(first_seq + i);
        // Stamped after the document is built and before the insert, so a delay includes the
        // insert but not the building.
        written[static_cast<size_t>(i)] = Clock::now();
        bson_error_t error;
        if (!mongoc_collection_insert_one(collection.get(), doc.get(), nullptr, nullptr, &error)) {
          writer_error = std::string("steady write: ") + error.message;
          writer_failed = true;
          break;
        }
        writes_done = i + 1;
      }
    }
    mongoc_client_destroy(client);
  });

  Counter elastic(elastic_urls);
  int64_t count = 0;
  std::optional<Clock::time_point> writes_ended;
  std::optional<std::string> failure;
  while (count < total) {
    const int64_t now_count = elastic.Count(index);
    const Clock::time_point now = Clock::now();
    // If the count goes from 3 to 6, documents 3, 4 and 5 get this poll's time. This takes
    // documents to arrive in the order written, into an index that held none at the start. An
    // unreadable count of -1 leaves the loop empty.
    for (int64_t i = std::max<int64_t>(count, 0); i < std::min(now_count, total); ++i)
      arrived[static_cast<size_t>(i)] = now;
    // Never falls, so an unreadable or lower count cannot cause an arrival to be stamped twice.
    count = std::max(count, now_count);
    if (writer_failed) break;
    // The drain time runs from the first poll that sees all writes done.
    if (!writes_ended && writes_done == total) writes_ended = now;
    if (writes_ended && now - *writes_ended > drain) break;
    if (!Alive(daemon)) {
      failure = "quorvelle ended during the steady load";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Must come before `written` and writer_error are read. The writer does not watch the daemon, so
  // after an early exit this still waits for its remaining writes.
  writer.join();
  if (writer_failed) return writer_error;

  const Clock::time_point end = Clock::now();
  figures->written = writes_done;
  figures->arrived = std::min(count, total);
  const Clock::time_point last_write =
      figures->written > 0 ? written[static_cast<size_t>(figures->written - 1)] : start;
  // n writes span n - 1 gaps: 101 writes over 2 s make 50 per second.
  figures->achieved_rate =
      figures->written > 1 ? static_cast<double>(figures->written - 1) / Seconds(last_write - written[0]) : 0;
  std::vector<double> delays_ms;
  for (int64_t i = 0; i < figures->written; ++i) {
    // A document that did not arrive counts as waiting until the end, so it raises the upper
    // quantiles instead of dropping out of them.
    const Clock::time_point at = i < figures->arrived ? arrived[static_cast<size_t>(i)] : end;
    delays_ms.push_back(Seconds(at - written[static_cast<size_t>(i)]) * 1000.0);
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  figures->p50_ms = Quantile(delays_ms, 0.50);
  figures->p99_ms = Quantile(delays_ms, 0.99);
  figures->max_ms = delays_ms.empty() ? 0 : delays_ms.back();
  // Running out of drain time is no failure here; it shows as fewer arrived than written.
  return failure;
}

}  // namespace bench
