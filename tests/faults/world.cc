/*
 * Runs a MongoDB and an Elasticsearch server for a test, injects faults into either, fills MongoDB
 * with random writes and compares the two stores. Start has to succeed first, since faults, drops,
 * comparisons and loads all borrow clients from the pool it creates. A load remembers which ids
 * are alive, so its updates and deletes aim at documents it has inserted. The comparison reads
 * Elasticsearch bucket by bucket through the "b" field the writers set, and is repeated until the
 * stores agree or time runs out.
 */
#include "tests/faults/world.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "common/bson.h"
#include "common/mongoc_handles.h"
#include "tests/support/daemon.h"

namespace faults {

namespace {

// Shared by every World in the process, since the driver is to be initialized once and not once
// per test.
std::once_flag libraries_ready;

// The faults make the test's own client complain about closed sockets;
// only real errors are worth a line.
void QuietMongocLog(mongoc_log_level_t level, const char* domain, const char* message, void*) {
  // mongoc numbers its levels from the most severe upwards, so a larger value is a less important
  // message.
  if (level <= MONGOC_LOG_LEVEL_ERROR) fprintf(stderr, "mongoc %s: %s\n", domain, message);
}

void InitLibraries() {
  std::call_once(libraries_ready, [] {
    mongoc_init();
    mongoc_log_set_handler(QuietMongocLog, nullptr);
  });
}

}  // namespace

World::~World() = default;

bool World::Start(std::string* error, std::vector<std::string> es_args) {
  // The driver must be initialized before the first URI, pool or client is made.
  InitLibraries();
  mongod_ = testsupport::StartTailedMongod({}, error);
  if (!mongod_) return false;
  // Outages here last up to minutes, and a retried write may arrive that
  // late: deletes keep their versions longer than that, as the README asks
  // of every index quorvelle writes to.
  es_args.insert(es_args.begin(), {"--request-log-bytes", "4096", "--gc-deletes-seconds", "3600"});
  if (!es_.Start(error, es_args)) return false;
  std::string url = MongoUrl() + "/?serverSelectionTimeoutMS=10000&maxPoolSize=64";
  common::MongoUri uri(mongoc_uri_new(url.c_str()));
  // The pool copies the URI, so the handle may free it when Start returns. An invalid URL gives a
  // null URI and ends in the same error as a failed pool.
  mongoc_client_pool_t* pool = uri ? mongoc_client_pool_new(uri.get()) : nullptr;
  if (!pool) {
    *error = "no client pool for " + url;
    return false;
  }
  // Has to be set before any client is taken from the pool. Version 2 reports server errors in a
  // domain of their own.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  pool_ = std::make_unique<common::MongocClientPool>(pool);
  return true;
}

std::string World::MongoUrl() const { return testsupport::MongoUrl(*mongod_); }
std::string World::EsUrl() const { return es_.Url(); }

HttpAnswer World::Es(const std::string& method, const std::string& path, const std::string& body) const {
  return es_.Http(method, path, body);
}

// A refused fault is recorded as a test failure here as well as returned, so injector threads that
// ignore the result cannot hide it.
bool World::EsFault(const std::string& what, const Json& body) const {
  HttpAnswer a = Es("POST", "/_testbed/" + what, body.dump());
  if (a.status != 200) ADD_FAILURE() << "/_testbed/" << what << " " << body.dump() << ": " << a.status << " " << a.body;
  return a.status == 200;
}

// Sums what is left of all delay rules for bulk requests. A rule of 300 ms for one request plus
// one of 0 ms for nine starts at 10 and reaches 0 after ten requests, which is how the injectors
// know when to set the next round.
int World::EsBulkRequestsToCount() const {
  Json switches = Es("GET", "/_testbed/faults").json();
  int left = 0;
  if (switches.is_object() && switches.contains("delay"))
    for (const Json& d : switches["delay"])
      if (d.value("path", "") == "/_bulk") left += d.value("count", 0);
  return left;
}

bool World::MongoFault(const std::string& json) {
  common::PooledClient client(*pool_);
  return testsupport::AdminCommand(client.get(), json);
}

void World::DropCollection(const std::string& db, const std::string& coll) {
  common::PooledClient client(*pool_);
  testsupport::DropCollection(client.get(), db, coll);
}

std::unique_ptr<Process> World::StartDaemon(const std::vector<std::string>& args) {
  return testsupport::StartDaemon(MongoUrl(), EsUrl(), args);
}

std::unique_ptr<Process> World::StartTailingDaemon(const std::vector<std::string>& args) {
  common::PooledClient client(*pool_);
  return testsupport::StartTailingDaemon(MongoUrl(), client.get(), es_, args);
}

std::map<std::string, Json> World::EsDocuments(const std::string& index, size_t* count_without_bucket,
                                               std::string* unreadable) {
  std::map<std::string, Json> docs;
  *count_without_bucket = 0;
  // Elasticsearch returns at most 10,000 hits per search by default, so the index is read one
  // bucket at a time. The result is complete only while no bucket holds more than that.
  for (int b = 0; b < kBuckets; ++b) {
    Json query = {{"query", {{"term", {{"b", b}}}}}, {"size", 10000}};
    HttpAnswer a = Es("POST", "/" + index + "/_search", query.dump());
    // No index yet counts as no documents, not as an error.
    if (a.status == 404) return docs;
    Json found = a.json();
    if (a.status != 200 || !found.is_object() || !found.contains("hits")) {
      *unreadable = "search of " + index + ": " + std::to_string(a.status) + " " + a.body.substr(0, 500);
      return {};
    }
    for (const Json& hit : found["hits"]["hits"]) docs[hit["_id"].get<std::string>()] = hit["_source"];
  }
  // Documents without a valid "b" match none of the searches, so the total count reveals them: 503
  // counted against 500 found gives 3. The comparison before the subtraction keeps the unsigned
  // result from wrapping when the count is lower.
  Json count = Es("GET", "/" + index + "/_count").json();
  if (count.is_object() && count.contains("count")) {
    size_t all = count["count"].get<size_t>();
    if (all > docs.size()) *count_without_bucket = all - docs.size();
  }
  return docs;
}

Diff World::Compare(const std::string& db, const std::string& coll, const std::set<std::string>& left_out) {
  std::string unreadable_mongo;
  std::map<std::string, Json> want;
  {
    // The inner scope gives the client back to the pool before the slower reads of Elasticsearch
    // start.
    common::PooledClient client(*pool_);
    want = testsupport::CollectionDocuments(client.get(), db, coll, &unreadable_mongo);
  }
  if (!unreadable_mongo.empty()) ADD_FAILURE() << unreadable_mongo;
  // Left out on the MongoDB side only, so such a document has no counterpart if it does turn up in
  // Elasticsearch.
  for (const std::string& id : left_out) want.erase(id);
  size_t unnamed = 0;
  std::string unreadable;
  std::map<std::string, Json> have = EsDocuments(db + "." + coll, &unnamed, &unreadable);
  Diff diff = testsupport::CompareDocuments(want, have);
  diff.unreadable = unreadable;
  // Documents outside the buckets have no known id to compare, so they are added as extra.
  diff.extra += unnamed;
  return diff;
}

Diff World::Converge(const std::string& db, const std::string& coll, Ms timeout,
                     const std::set<std::string>& left_out) {
  Diff last;
  // Keeps the latest comparison even when the time runs out, so the caller can report what still
  // differs.
  WaitUntil([&] { return (last = Compare(db, coll, left_out)).clean(); }, timeout, Ms(1000));
  return last;
}

// ---- loads ----

void Load::Run(int writes, int bulk, Ms pause, const std::function<void(int)>& after_bulk,
               const std::atomic<bool>* stop) {
  common::PooledClient client(pool_);
  common::MongoCollection coll(mongoc_client_get_collection(client.get(), db_.c_str(), coll_.c_str()));
  std::uniform_int_distribution<int> percent(0, 99);
  // Needs at least one live id, as size() - 1 would wrap on an empty list. The branch below
  // inserts whenever the list is empty.
  auto pick = [&] { return live_[std::uniform_int_distribution<size_t>(0, live_.size() - 1)(rng_)]; };
  // Removes an id in constant time by moving the last one into its place. With live_ = [5, 8, 9],
  // forgetting 5 puts 9 at index 0 and leaves [9, 8]. The id is erased from where_ last, which
  // also covers the case where it is itself the last element.
  auto forget = [&](int id) {
    size_t at = where_[id];
    where_[live_.back()] = at;
    live_[at] = live_.back();
    live_.pop_back();
    where_.erase(id);
    refused_.erase(id);
  };

  // The stop flag is read between bulks, so a bulk that has been started is always completed.
  for (int done = 0; done < writes && !(stop && stop->load());) {
    const int n = std::min(bulk, writes - done);
    // Bulks are ordered by default, so an update or delete may aim at a document inserted earlier
    // in the same bulk.
    mongoc_bulk_operation_t* op = mongoc_collection_create_bulk_operation_with_opts(coll.get(), nullptr);
    for (int k = 0; k < n; ++k) {
      const int seq = written_ + k;
      const int roll = percent(rng_);
      const std::string text = "w" + std::to_string(seq);
      // Rolls 0-59 insert, 60-84 update and 85-99 delete: 60, 25 and 15 percent, so the collection
      // keeps growing.
      if (live_.empty() || roll < 60) {
        const int id = next_id_++;
        const bool refused = refuse_every_ > 0 && id % refuse_every_ == 0;
        common::BsonDoc doc;
        BSON_APPEND_INT32(doc.get(), "_id", id);
        BSON_APPEND_INT32(doc.get(), "b", id % kBuckets);
        // "v" takes the number of the latest write and "n" counts the updates, so an outdated copy
        // differs from the current document.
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
    // Passes the total over all runs of this load, not just the current one.
    if (after_bulk) after_bulk(written_);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

std::set<std::string> Load::RefusedIds() {
  std::set<std::string> ids;
  // Refused documents deleted later are no longer in the set, because forget removes them.
  for (int id : refused_) ids.insert(std::to_string(id));
  return ids;
}

void HotWriters(common::ClientPool& pool, const std::string& db, const std::string& coll, int threads,
                int writes_per_thread, int hot_documents, Ms pause) {
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([=, &pool] {
      common::PooledClient client(pool);
      common::MongoCollection c(mongoc_client_get_collection(client.get(), db.c_str(), coll.c_str()));
      // A fixed seed per thread repeats its choice of writes from run to run; how the threads
      // interleave still varies.
      std::mt19937 rng(static_cast<uint32_t>(1000 + t));
      std::uniform_int_distribution<int> which(0, hot_documents - 1), percent(0, 99);
      common::BsonDoc upsert(BCON_NEW("upsert", BCON_BOOL(true)));
      for (int i = 0; i < writes_per_thread; ++i) {
        const int id = which(rng);
        common::BsonDoc selector(BCON_NEW("_id", BCON_INT32(id)));
        bson_error_t error;
        // Four in five writes are upserts, which bring a deleted document back with "n" starting
        // again at 1. A delete of an absent document simply matches nothing.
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
  // Returns only when every writer is done, which also keeps the pool reference they captured
  // valid.
  for (std::thread& w : writers) w.join();
}

}  // namespace faults
