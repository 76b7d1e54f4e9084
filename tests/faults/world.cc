#include "tests/faults/world.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/bson.h"
#include "common/mongoc_handles.h"

namespace faults {

namespace {

std::once_flag libraries_ready;

// The faults make the test's own client complain about closed sockets;
// only real errors are worth a line.
void QuietMongocLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  if (level <= MONGOC_LOG_LEVEL_ERROR) fprintf(stderr, "mongoc %s: %s\n", domain, message);
}

void InitLibraries() {
  std::call_once(libraries_ready, [] {
    mongoc_init();
    mongoc_log_set_handler(QuietMongocLog, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

common::BsonDoc FromJson(const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()),
                                   &error);
  if (!doc) {
    ADD_FAILURE() << "bad extended JSON " << json << ": " << error.message;
    doc = bson_new();
  }
  return common::BsonDoc(doc);
}

// A client of the pool for the length of a scope.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
  ~PooledClient() { mongoc_client_pool_push(pool_, client_); }
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;
  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// The id text the daemon gives integer and ObjectId ids.
std::string IdText(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32: return std::to_string(bson_iter_int32(it));
    case BSON_TYPE_INT64: return std::to_string(bson_iter_int64(it));
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return hex;
    }
    default: return "?";
  }
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, Ms timeout, Ms poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

std::ostream& operator<<(std::ostream& out, const Diff& diff) {
  out << "documents " << diff.documents << ", missing " << diff.missing << ", extra " << diff.extra << ", stale "
      << diff.stale;
  if (!diff.unreadable.empty()) out << " (Elasticsearch unreadable: " << diff.unreadable << ")";
  for (const std::string& e : diff.examples) out << "\n  " << e;
  return out;
}

World::~World() {
  if (pool_) mongoc_client_pool_destroy(pool_);
}

bool World::Start(std::string* error, std::vector<std::string> es_args) {
  InitLibraries();
  mongod_ = Server::StartMongod({"--noop-interval-secs", "1"}, error);
  if (!mongod_) return false;
  es_args.insert(es_args.begin(), {"--request-log-bytes", "4096"});
  es_ = Server::StartElasticsearch(es_args, error);
  if (!es_) return false;
  std::string url = MongoUrl() + "/?serverSelectionTimeoutMS=10000&maxPoolSize=64";
  common::MongoUri uri(mongoc_uri_new(url.c_str()));
  pool_ = uri ? mongoc_client_pool_new(uri.get()) : nullptr;
  if (!pool_) {
    *error = "no client pool for " + url;
    return false;
  }
  mongoc_client_pool_set_error_api(pool_, MONGOC_ERROR_API_VERSION_2);
  return true;
}

std::string World::MongoUrl() const { return "mongodb://" + mongod_->HostPort(); }
std::string World::EsUrl() const { return "http://" + es_->HostPort(); }

HttpAnswer World::Es(const std::string& method, const std::string& path, const std::string& body) const {
  HttpAnswer answer;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return answer;
  std::string url = EsUrl() + path;
  std::unique_ptr<curl_slist, CurlListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(curl.get()) == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

bool World::EsFault(const std::string& what, const Json& body) const {
  HttpAnswer a = Es("POST", "/_testbed/" + what, body.dump());
  if (a.status != 200) ADD_FAILURE() << "/_testbed/" << what << " " << body.dump() << ": " << a.status << " " << a.body;
  return a.status == 200;
}

int World::EsBulkRequestsToCount() const {
  Json switches = Es("GET", "/_testbed/faults").json();
  int left = 0;
  if (switches.is_object() && switches.contains("delay"))
    for (const Json& d : switches["delay"])
      if (d.value("path", "") == "/_bulk") left += d.value("count", 0);
  return left;
}

bool World::MongoFault(const std::string& json) {
  PooledClient client(pool_);
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client.get(), "admin", FromJson(json).get(), nullptr, nullptr, &error);
  if (!ok) ADD_FAILURE() << json << ": " << error.message;
  return ok;
}

void World::DropCollection(const std::string& db, const std::string& coll) {
  PooledClient client(pool_);
  common::MongoCollection c(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  bson_error_t error;
  if (!mongoc_collection_drop(c.get(), &error)) ADD_FAILURE() << "drop " << db << "." << coll << ": " << error.message;
}

std::unique_ptr<Process> World::StartDaemon(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::QuorvelleBinary(), "-mongo-url", MongoUrl(), "-elasticsearch-url",
                                EsUrl(), "-elasticsearch-max-seconds", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  auto daemon = Process::Start(argv, &error);
  if (!daemon) ADD_FAILURE() << error;
  return daemon;
}

bool World::WaitTailing(Process& daemon, Ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  PooledClient client(pool_);
  common::MongoCollection probes(mongoc_client_get_collection(client.get(), "probe", "ready"));
  while (std::chrono::steady_clock::now() < deadline && daemon.Running()) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    char hex[25];
    bson_oid_to_string(&oid, hex);
    common::BsonDoc doc;
    BSON_APPEND_OID(doc.get(), "_id", &oid);
    bson_error_t error;
    if (!mongoc_collection_insert_one(probes.get(), doc.get(), nullptr, nullptr, &error)) {
      ADD_FAILURE() << "probe: " << error.message;
      return false;
    }
    // A probe written before the tailer took its start position is never
    // delivered, so each is watched only a little longer than a flush.
    if (WaitUntil([&] { return Es("GET", std::string("/probe.ready/ready/") + hex).status == 200; }, Ms(2500)))
      return true;
  }
  return false;
}

std::unique_ptr<Process> World::StartTailingDaemon(const std::vector<std::string>& args) {
  auto daemon = StartDaemon(args);
  if (!daemon) return nullptr;
  if (!WaitTailing(*daemon)) {
    ADD_FAILURE() << "the daemon never delivered a probe\nstdout:\n" << daemon->Stdout() << "stderr:\n"
                  << daemon->Stderr();
    return nullptr;
  }
  return daemon;
}

std::map<std::string, Json> World::MongoDocuments(const std::string& db, const std::string& coll) {
  std::map<std::string, Json> docs;
  PooledClient client(pool_);
  common::MongoCollection c(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
  common::BsonDoc filter;
  common::MongoCursor cursor(mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr));
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) continue;
    char* text = bson_as_relaxed_extended_json(doc, nullptr);
    Json body = Json::parse(text ? text : "null", nullptr, false);
    bson_free(text);
    body.erase("_id");
    docs[IdText(&it)] = std::move(body);
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) ADD_FAILURE() << "reading " << db << "." << coll << ": " << error.message;
  return docs;
}

std::map<std::string, Json> World::EsDocuments(const std::string& index, size_t* count_without_bucket,
                                               std::string* unreadable) {
  std::map<std::string, Json> docs;
  *count_without_bucket = 0;
  for (int b = 0; b < kBuckets; ++b) {
    Json query = {{"query", {{"term", {{"b", b}}}}}, {"size", 10000}};
    HttpAnswer a = Es("POST", "/" + index + "/_search", query.dump());
    if (a.status == 404) return docs;
    Json found = a.json();
    if (a.status != 200 || !found.is_object() || !found.contains("hits")) {
      *unreadable = "search of " + index + ": " + std::to_string(a.status) + " " + a.body.substr(0, 500);
      return {};
    }
    for (const Json& hit : found["hits"]["hits"]) docs[hit["_id"].get<std::string>()] = hit["_source"];
  }
  Json count = Es("GET", "/" + index + "/_count").json();
  if (count.is_object() && count.contains("count")) {
    size_t all = count["count"].get<size_t>();
    if (all > docs.size()) *count_without_bucket = all - docs.size();
  }
  return docs;
}

Diff World::Compare(const std::string& db, const std::string& coll, const std::set<std::string>& left_out) {
  Diff diff;
  std::map<std::string, Json> want = MongoDocuments(db, coll);
  for (const std::string& id : left_out) want.erase(id);
  size_t unnamed = 0;
  std::map<std::string, Json> have = EsDocuments(db + "." + coll, &unnamed, &diff.unreadable);
  diff.documents = want.size();
  diff.extra = unnamed;
  auto example = [&](std::string text) {
    if (diff.examples.size() < 5) diff.examples.push_back(std::move(text));
  };
  for (const auto& [id, doc] : want) {
    auto found = have.find(id);
    if (found == have.end()) {
      ++diff.missing;
      example("missing " + id + ": " + doc.dump());
    } else if (found->second != doc) {
      ++diff.stale;
      example("stale " + id + ": Elasticsearch " + found->second.dump() + ", MongoDB " + doc.dump());
    }
  }
  for (const auto& [id, doc] : have) {
    if (want.count(id)) continue;
    ++diff.extra;
    example("extra " + id + ": " + doc.dump());
  }
  return diff;
}

Diff World::Converge(const std::string& db, const std::string& coll, Ms timeout, const std::set<std::string>& left_out) {
  Diff last;
  WaitUntil([&] { return (last = Compare(db, coll, left_out)).clean(); }, timeout, Ms(1000));
  return last;
}

// ---- loads ----

void Load::Run(int writes, int bulk, Ms pause, const std::function<void(int)>& after_bulk,
               const std::atomic<bool>* stop) {
  PooledClient client(pool_);
  common::MongoCollection coll(mongoc_client_get_collection(client.get(), db_.c_str(), coll_.c_str()));
  std::uniform_int_distribution<int> percent(0, 99);
  auto pick = [&] { return live_[std::uniform_int_distribution<size_t>(0, live_.size() - 1)(rng_)]; };
  auto forget = [&](int id) {
    size_t at = where_[id];
    where_[live_.back()] = at;
    live_[at] = live_.back();
    live_.pop_back();
    where_.erase(id);
    refused_.erase(id);
  };

  for (int done = 0; done < writes && !(stop && stop->load());) {
    const int n = std::min(bulk, writes - done);
    mongoc_bulk_operation_t* op = mongoc_collection_create_bulk_operation_with_opts(coll.get(), nullptr);
    for (int k = 0; k < n; ++k) {
      const int seq = written_ + k;
      const int roll = percent(rng_);
      const std::string text = "w" + std::to_string(seq);
      if (live_.empty() || roll < 60) {
        const int id = next_id_++;
        const bool refused = refuse_every_ > 0 && id % refuse_every_ == 0;
        common::BsonDoc doc;
        BSON_APPEND_INT32(doc.get(), "_id", id);
        BSON_APPEND_INT32(doc.get(), "b", id % kBuckets);
        BSON_APPEND_INT32(doc.get(), "v", seq);
        BSON_APPEND_INT32(doc.get(), "n", 0);
        BSON_APPEND_UTF8(doc.get(), "s", text.c_str());
        if (refused)
          BSON_APPEND_UTF8(doc.get(), "m", "not a number");
        else
          BSON_APPEND_INT32(doc.get(), "m", id);
        mongoc_bulk_operation_insert_with_opts(op, doc.get(), nullptr, nullptr);
        where_[id] = live_.size();
        live_.push_back(id);
        if (refused) refused_.insert(id);
      } else if (roll < 85) {
        const int id = pick();
        common::BsonDoc selector(BCON_NEW("_id", BCON_INT32(id)));
        common::BsonDoc update(BCON_NEW("$set", "{", "v", BCON_INT32(seq), "s", BCON_UTF8(text.c_str()), "}", "$inc",
                                        "{", "n", BCON_INT32(1), "}"));
        mongoc_bulk_operation_update_one_with_opts(op, selector.get(), update.get(), nullptr, nullptr);
      } else {
        const int id = pick();
        common::BsonDoc selector(BCON_NEW("_id", BCON_INT32(id)));
        mongoc_bulk_operation_remove_one_with_opts(op, selector.get(), nullptr, nullptr);
        forget(id);
      }
    }
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_bulk_operation_execute(op, &reply, &error) != 0;
    bson_destroy(&reply);
    mongoc_bulk_operation_destroy(op);
    if (!ok) {
      ADD_FAILURE() << "load bulk after " << written_ << " writes: " << error.message;
      return;
    }
    done += n;
    written_ += n;
    if (after_bulk) after_bulk(written_);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

std::set<std::string> Load::RefusedIds() {
  std::set<std::string> ids;
  for (int id : refused_) ids.insert(std::to_string(id));
  return ids;
}

void HotWriters(mongoc_client_pool_t* pool, const std::string& db, const std::string& coll, int threads,
                int writes_per_thread, int hot_documents, Ms pause) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([=] {
      PooledClient client(pool);
      common::MongoCollection c(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
      std::mt19937 rng(static_cast<uint32_t>(1000 + t));
      std::uniform_int_distribution<int> which(0, hot_documents - 1), percent(0, 99);
      common::BsonDoc upsert(BCON_NEW("upsert", BCON_BOOL(true)));
      for (int i = 0; i < writes_per_thread; ++i) {
        const int id = which(rng);
        common::BsonDoc selector(BCON_NEW("_id", BCON_INT32(id)));
        bson_error_t error;
        if (percent(rng) < 80) {
          common::BsonDoc update(BCON_NEW("$set", "{", "b", BCON_INT32(id % kBuckets), "w", BCON_INT32(t), "v",
                                          BCON_INT32(i), "}", "$inc", "{", "n", BCON_INT32(1), "}"));
          // Two threads upserting the same new document: one gets a
          // duplicate key, as with a real server; the other's write stands.
          mongoc_collection_update_one(c.get(), selector.get(), update.get(), upsert.get(), nullptr, &error);
        } else {
          mongoc_collection_delete_one(c.get(), selector.get(), nullptr, nullptr, &error);
        }
        std::this_thread::sleep_for(pause);
      }
    });
  }
  for (std::thread& w : writers) w.join();
}

}  // namespace faults
