#include "bench/replication/limits.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mongoc_handles.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "quorvelle/pipeline/bulk/json_writer.h"
#include "tailer/oplog.h"
#include "tests/support/http_client.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::HttpAnswer;
using testsupport::HttpClient;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the calling thread so far.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Documents for the bulk limit: most of a second at the rates the stand-in
// reaches, with about 120 MB of bodies held at once.
constexpr int64_t kMaxBulkLimitDocs = 100000;
// The documents made at a time, whose writing is then timed.
constexpr size_t kSourcesAtOnce = 100;

}  // namespace

Limit MeasureOplogRead(mongoc_client_t* client) {
  Limit limit;
  common::MongoCollection oplog(mongoc_client_get_collection(client, "local", "oplog.rs"));
  tailer::OpLogQuery query = tailer::GetOpLogQuery(0, 100);
  const Clock::time_point start = Clock::now();
  const double cpu_start = ThreadCpuSeconds();
  common::MongoCursor cursor(
      mongoc_collection_find_with_opts(oplog.get(), query.filter.get(), query.opts.get(), nullptr));
  const bson_t* entry = nullptr;
  Clock::time_point last = start;
  // The first empty wait means the cursor has caught up.
  while (mongoc_cursor_next(cursor.get(), &entry)) {
    ++limit.count;
    last = Clock::now();
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) limit.error = error.message;
  limit.seconds = std::chrono::duration<double>(last - start).count();
  limit.cpu_seconds = ThreadCpuSeconds() - cpu_start;
  return limit;
}

Limit MeasureFinds(mongoc_client_t* client, int64_t docs, int64_t collections, int64_t per_find, double seconds) {
  Limit limit;
  std::vector<common::MongoCollection> handles;
  for (int64_t c = 0; c < collections; ++c) {
    const std::string name = "c" + std::to_string(c);
    handles.emplace_back(mongoc_client_get_collection(client, kBenchDatabase, name.c_str()));
  }
  const Clock::time_point start = Clock::now();
  const double cpu_start = ThreadCpuSeconds();
  // Round after round, one find per collection, each for the next
  // `per_find` documents of that collection.
  for (int64_t round = 0;; ++round) {
    bool any = false;
    for (int64_t c = 0; c < collections; ++c) {
      common::BsonDoc filter;
      common::BsonDoc opts;
      int64_t asked = 0;
      if (per_find == 1) {
        const int64_t seq = round * collections + c;
        if (seq >= docs) continue;
        const bson_oid_t id = DocumentMaker::IdOf(seq);
        BSON_APPEND_OID(filter.get(), "_id", &id);
        BSON_APPEND_INT64(opts.get(), "limit", 1);
        BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
        asked = 1;
      } else {
        bson_t clause, list;
        BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "_id", &clause);
        BSON_APPEND_ARRAY_BEGIN(&clause, "$in", &list);
        for (int64_t k = 0; k < per_find; ++k) {
          const int64_t seq = (round * per_find + k) * collections + c;
          if (seq >= docs) break;
          const bson_oid_t id = DocumentMaker::IdOf(seq);
          const std::string key = std::to_string(asked++);
          BSON_APPEND_OID(&list, key.c_str(), &id);
        }
        bson_append_array_end(&clause, &list);
        bson_append_document_end(filter.get(), &clause);
        BSON_APPEND_INT64(opts.get(), "batchSize", per_find);
        if (asked == 0) continue;
      }
      any = true;
      common::MongoCursor cursor(
          mongoc_collection_find_with_opts(handles[static_cast<size_t>(c)].get(), filter.get(), opts.get(), nullptr));
      const bson_t* doc = nullptr;
      int64_t got = 0;
      while (mongoc_cursor_next(cursor.get(), &doc)) ++got;
      bson_error_t error;
      if (mongoc_cursor_error(cursor.get(), &error)) {
        limit.error = error.message;
      } else if (got != asked) {
        limit.error = "a find for " + std::to_string(asked) + " documents answered " + std::to_string(got);
      }
      limit.count += got;
      if (limit.error) break;
    }
    limit.seconds = SecondsSince(start);
    if (!any || limit.error || limit.seconds >= seconds) break;
  }
  limit.cpu_seconds = ThreadCpuSeconds() - cpu_start;
  return limit;
}

Limit MeasureBulkIngest(const std::vector<std::string>& elastic_urls, const DocumentMaker& maker, int64_t docs,
                        int64_t collections, const BulkRequests& requests) {
  Limit limit;
  const BodyLimits& limits = requests.bodies;
  const int64_t count = std::min(docs, kMaxBulkLimitDocs);
  struct Body {
    std::string text;
    int64_t items = 0;
  };
  std::vector<Body> bodies(1);
  // The documents of one body are made first, so that only writing them is
  // timed.
  struct Source {
    common::BsonDoc doc;  // without its _id, or whole for the copy's writer
    std::string type;
    char hex[25];
  };
  // The copy's actions come from the indexer's own writer, which needs no
  // thread of its own; its T0 is now, as the oplog's newest entry would be.
  const quorvelle::BulkIndexer copy_writer{quorvelle::BulkIndexerSettings{}};
  const tailer::MongoTimestamp t0 = static_cast<tailer::MongoTimestamp>(time(nullptr)) << 32 | 1;
  std::vector<Source> sources;
  for (int64_t seq = 0; seq < count;) {
    sources.clear();
    for (; seq < count && sources.size() < kSourcesAtOnce; ++seq) {
      common::BsonDoc doc = maker.Make(seq);
      // _id travels in the action line; Elasticsearch refuses it in the source.
      Source source;
      if (requests.as_copy)
        source.doc = std::move(doc);
      else
        bson_copy_to_excluding_noinit(doc.get(), source.doc.get(), "_id", nullptr);
      const bson_oid_t id = DocumentMaker::IdOf(seq);
      bson_oid_to_string(&id, source.hex);
      source.type = CollectionName(seq, collections);
      sources.push_back(std::move(source));
    }
    const double cpu_start = ThreadCpuSeconds();
    for (const Source& source : sources) {
      Body& body = bodies.back();
      common::Status written;
      if (requests.as_copy) {
        quorvelle::BulkIndexer::PreparedAction prepared;
        written = copy_writer.PrepareIndex("bench.limit." + source.type, source.type, source.hex, source.doc.get(), t0,
                                           {}, &prepared);
        body.text += prepared.bytes;
      } else {
        body.text += "{\"index\":{\"_index\":\"bench.limit\",\"_type\":\"" + source.type + "\",\"_id\":\"" +
                     source.hex + "\"}}\n";
        written = quorvelle::AppendDocumentJson(source.doc.get(), &body.text);
        body.text += '\n';
      }
      if (!written.ok()) {
        limit.error = "document " + std::string(source.hex) + ": " + written.message();
        return limit;
      }
      if (++body.items >= static_cast<int64_t>(limits.items) || body.text.size() >= limits.bytes)
        bodies.emplace_back();
    }
    limit.write_cpu_seconds += ThreadCpuSeconds() - cpu_start;
  }
  if (bodies.back().items == 0) bodies.pop_back();

  std::atomic<size_t> next{0};
  std::atomic<int64_t> accepted{0};
  std::mutex error_mu;
  double send_cpu = 0;
  const Clock::time_point start = Clock::now();
  quorvelle::ElasticConnection daemon_connection;
  for (const std::string& url : elastic_urls) daemon_connection.Hosts.push_back(url.substr(url.find("//") + 2));
  std::vector<std::thread> senders;
  for (int i = 0; i < requests.connections; ++i) {
    senders.emplace_back([&, i] {
      const double cpu_start = ThreadCpuSeconds();
      HttpClient client(elastic_urls[static_cast<size_t>(i) % elastic_urls.size()], kRequestTimeout);
      for (size_t b = next++; b < bodies.size(); b = next++) {
        HttpAnswer answer;
        if (requests.as_copy) {
          quorvelle::ElasticAnswer sent =
              daemon_connection.Request("POST", "/_bulk", {{"refresh", "false"}}, std::string_view(bodies[b].text));
          answer.status = sent.status;
          answer.body = std::move(sent.body);
          if (!sent.answered) answer.error = sent.error.message();
        } else {
          answer = client.Send("POST", "/_bulk?refresh=false", bodies[b].text);
        }
        if (answer.status == 200 && answer.body.find("\"errors\":false") != std::string::npos) {
          accepted += bodies[b].items;
          continue;
        }
        std::lock_guard<std::mutex> lock(error_mu);
        if (!limit.error)
          limit.error =
              "bulk answer " + std::to_string(answer.status) + " " + answer.error + answer.body.substr(0, 300);
        break;
      }
      std::lock_guard<std::mutex> lock(error_mu);
      send_cpu += ThreadCpuSeconds() - cpu_start;
    });
  }
  for (std::thread& sender : senders) sender.join();
  limit.seconds = SecondsSince(start);
  limit.count = accepted;
  limit.cpu_seconds = send_cpu;
  for (const std::string& url : elastic_urls) HttpClient(url, kRequestTimeout).Send("DELETE", "/bench.limit*");
  return limit;
}

Limit MeasureOplogAndFindsTogether(mongoc_client_t* oplog_client, mongoc_client_t* find_client, int64_t docs,
                                   int64_t collections) {
  Limit oplog, finds;
  std::thread reader([&] { oplog = MeasureOplogRead(oplog_client); });
  finds = MeasureFinds(find_client, docs, collections, 100, 1e9);
  reader.join();
  Limit together;
  together.count = std::min(oplog.count, finds.count);
  together.seconds = std::max(oplog.seconds, finds.seconds);
  together.error = oplog.error ? oplog.error : finds.error;
  return together;
}

}  // namespace bench
