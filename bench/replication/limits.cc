#include "bench/replication/limits.h"

#include <curl/curl.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mongoc_handles.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "quorvelle/pipeline/bulk/json_writer.h"
#include "tailer/op.h"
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

// What any client must read of an oplog entry to act on it: its operation,
// namespace and position, and the _id of its document ("o2" holds it for
// an update, but the loaded entries are inserts; no-ops and commands have
// none). Nothing is copied. False when the operation, namespace or position
// is missing.
bool ReadEntryMembers(const bson_t* entry) {
  bson_iter_t it;
  if (!bson_iter_init(&it, entry)) return false;
  bool op = false, ns = false, ts = false;
  while (bson_iter_next(&it)) {
    const char* key = bson_iter_key(&it);
    if (std::strcmp(key, "op") == 0) {
      op = BSON_ITER_HOLDS_UTF8(&it) && bson_iter_utf8(&it, nullptr) != nullptr;
    } else if (std::strcmp(key, "ns") == 0) {
      ns = BSON_ITER_HOLDS_UTF8(&it) && bson_iter_utf8(&it, nullptr) != nullptr;
    } else if (std::strcmp(key, "ts") == 0) {
      uint32_t seconds = 0, ordinal = 0;
      if (BSON_ITER_HOLDS_TIMESTAMP(&it)) bson_iter_timestamp(&it, &seconds, &ordinal);
      ts = seconds != 0;
    } else if (std::strcmp(key, "o") == 0) {
      bson_iter_t member;
      if (BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &member) && bson_iter_find(&member, "_id"))
        (void)bson_iter_value(&member);
    }
  }
  return op && ns && ts;
}

// Documents for the bulk limit: most of a second at the rates the stand-in
// reaches, with about 120 MB of bodies held at once.
constexpr int64_t kMaxBulkLimitDocs = 100000;
// Rounds of the same bodies a bulk limit is measured over.
constexpr int kBulkLimitRounds = 3;
// The documents made at a time, whose writing is then timed.
constexpr size_t kSourcesAtOnce = 100;

// POSTs bulk bodies to one node the way quorvelle must send them: no length
// declared in advance, the body in chunks. The least a client does per
// request: the handle, its options and its connection are set up once.
class BulkSender {
 public:
  explicit BulkSender(const std::string& base_url) : url_(base_url + "/_bulk?refresh=false"), curl_(curl_easy_init()) {
    for (const char* line : {"Content-Type: application/json", "Transfer-Encoding: chunked", "Expect:"})
      headers_.reset(curl_slist_append(headers_.release(), line));
    CURL* curl = curl_.get();
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(kRequestTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, testsupport::CollectBody);
  }

  HttpAnswer Send(const std::string& body) {
    HttpAnswer answer;
    CURL* curl = curl_.get();
    if (!curl) {
      answer.error = "no curl handle";
      return answer;
    }
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    // Never a null pointer, which would make curl read the body from stdin.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
      answer.error = curl_easy_strerror(code);
      return answer;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
  }

 private:
  struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  };
  struct HeadersDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };
  const std::string url_;
  std::unique_ptr<curl_slist, HeadersDeleter> headers_;
  std::unique_ptr<CURL, CurlDeleter> curl_;
};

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
    if (!ReadEntryMembers(entry)) {
      limit.error = "an oplog entry without its operation, namespace, position or document id";
      break;
    }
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
      // An answer of several documents comes in the server's order: each
      // is told by its _id, as any client must to pair it with its entry.
      while (mongoc_cursor_next(cursor.get(), &doc)) {
        bson_iter_t id;
        if (bson_iter_init_find(&id, doc, "_id") && BSON_ITER_HOLDS_OID(&id)) ++got;
      }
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
    std::string version;
  };
  // The copy's actions come from the indexer's own writer, which needs no
  // thread of its own; its T0 is now, as the oplog's newest entry would be.
  const quorvelle::BulkIndexer copy_writer{quorvelle::BulkIndexerSettings{}};
  const tailer::MongoTimestamp t0 = static_cast<tailer::MongoTimestamp>(time(nullptr)) << 32 | 1;
  std::vector<Source> sources;
  // The versions are oplog positions, as quorvelle's are: as many digits.
  const int64_t first_version = static_cast<int64_t>(tailer::MakeTimestamp(1700000000, 1));
  for (int64_t seq = 0; seq < count;) {
    sources.clear();
    for (; seq < count && sources.size() < kSourcesAtOnce; ++seq) {
      Source source;
      source.doc = maker.Make(seq);
      const bson_oid_t id = DocumentMaker::IdOf(seq);
      bson_oid_to_string(&id, source.hex);
      source.type = CollectionName(seq, collections);
      source.version = std::to_string(first_version + seq);
      sources.push_back(std::move(source));
    }
    const double cpu_start = ThreadCpuSeconds();
    for (const Source& source : sources) {
      Body& body = bodies.back();
      if (requests.as_copy) {
        quorvelle::BulkIndexer::PreparedAction prepared;
        if (common::Status error = copy_writer.PrepareIndex("bench.limit." + source.type, source.type, source.hex,
                                                            source.doc.get(), t0, {}, &prepared);
            !error.ok()) {
          limit.error = "document " + std::string(source.hex) + ": " + error.message();
          return limit;
        }
        body.text += prepared.bytes;
      } else {
        // The action line quorvelle writes for an insert: an external
        // version, so that the order of delivery cannot matter. The
        // document's _id travels there; Elasticsearch refuses it in the
        // source, so the writer leaves it out as it writes.
        body.text += "{\"index\":{\"_index\":\"bench.limit\",\"_type\":\"";
        body.text += source.type;
        body.text += "\",\"_id\":\"";
        body.text += source.hex;
        body.text += "\",\"version\":";
        body.text += source.version;
        body.text += ",\"version_type\":\"external_gte\"}}\n";
        if (common::Status error = quorvelle::AppendDocumentJsonWithoutReservedKeys(source.doc.get(), &body.text);
            !error.ok()) {
          limit.error = "document " + std::string(source.hex) + ": " + error.message();
          return limit;
        }
        body.text += '\n';
      }
      if (++body.items >= static_cast<int64_t>(limits.items) || body.text.size() >= limits.bytes)
        bodies.emplace_back();
    }
    limit.write_cpu_seconds += ThreadCpuSeconds() - cpu_start;
  }
  if (bodies.back().items == 0) bodies.pop_back();

  std::atomic<int64_t> accepted{0};
  std::mutex error_mu;
  double send_cpu = 0;
  // The same bodies go in kBulkLimitRounds times, each into indexes deleted
  // before the next, and the figure covers them all: one round of fast
  // nodes lasts a few hundredths of a second, shorter than the machine's
  // own hiccups.
  for (int round = 0; round < kBulkLimitRounds && !limit.error; ++round) {
    std::atomic<size_t> next{0};
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < requests.connections; ++i) {
      senders.emplace_back([&, i] {
        const double cpu_start = ThreadCpuSeconds();
        // The copy's senders reach every node; their bodies are spread
        // evenly over the nodes, one connection to each per sender, so the
        // figure is what the nodes can take and not what one way of
        // choosing among them leaves them. Otherwise sender i is pinned to
        // node i % nodes.
        std::vector<std::unique_ptr<BulkSender>> to_nodes;
        const size_t nodes = elastic_urls.size();
        for (size_t n = 0; n < (requests.as_copy ? nodes : 1); ++n)
          to_nodes.push_back(std::make_unique<BulkSender>(elastic_urls[(static_cast<size_t>(i) + n) % nodes]));
        for (size_t b = next++; b < bodies.size(); b = next++) {
          HttpAnswer answer = to_nodes[b % to_nodes.size()]->Send(bodies[b].text);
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
    limit.seconds += SecondsSince(start);
    for (const std::string& url : elastic_urls) HttpClient(url, kRequestTimeout).Send("DELETE", "/bench.limit*");
  }
  limit.count = accepted;
  limit.cpu_seconds = send_cpu;
  // Written once, sent every round: per document sent, the writing counts
  // once for each.
  limit.write_cpu_seconds *= kBulkLimitRounds;
  return limit;
}

Limit MeasureOplogAndFindsTogether(mongoc_client_t* oplog_client, mongoc_client_t* find_client, int64_t docs,
                                   int64_t collections) {
  Limit oplog, finds;
  // The reader needs its own client because a mongoc_client_t may be used by only one thread at a
  // time. Its result is read only after the join.
  std::thread reader([&] { oplog = MeasureOplogRead(oplog_client); });
  // The huge time bound leaves running out of documents, or an error, as the way the finds end.
  finds = MeasureFinds(find_client, docs, collections, 100, 1e9);
  reader.join();
  Limit together;
  // A document counts once both parts are done: 100,000 entries in 2 s and 100,000 finds in 3 s
  // give about 33,333 per second.
  together.count = std::min(oplog.count, finds.count);
  together.seconds = std::max(oplog.seconds, finds.seconds);
  together.error = oplog.error ? oplog.error : finds.error;
  return together;
}

}  // namespace bench
