// A world for one fault case: testbed-mongod and testbed-elasticsearch on
// free ports, the real daemon as a separate process, a load of writes, and
// the final comparison of Elasticsearch against MongoDB, document by
// document.
//
// Waits poll with a bound; helpers report failures with ADD_FAILURE and
// carry on, so a case states only what it checks.
#pragma once

#include <mongoc/mongoc.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/client_pool.h"
#include "tests/support/compare.h"
#include "tests/support/http_client.h"
#include "tests/support/wait.h"
#include "tests/support/world.h"

namespace faults {

using testsupport::Diff;
using testsupport::HttpAnswer;
using testsupport::Json;
using testsupport::Ms;
using testsupport::Process;
using testsupport::Server;
using testsupport::WaitUntil;

class World {
 public:
  World() = default;
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Starts both stand-ins; `es_args` go to testbed-elasticsearch.
  bool Start(std::string* error, std::vector<std::string> es_args = {});

  common::ClientPool& pool() { return *pool_; }
  std::string MongoUrl() const;
  std::string EsUrl() const;
  Server& mongod() { return *mongod_; }

  // The test's own requests to Elasticsearch (never failed by its faults
  // switches, which spare /_testbed/, but refused while it refuses).
  HttpAnswer Es(const std::string& method, const std::string& path, const std::string& body = "") const;
  // POST /_testbed/<what> with a JSON body; false (with a failure) when not
  // accepted.
  bool EsFault(const std::string& what, const Json& body) const;
  // The bulk requests a delay rule on "/_bulk" is still waiting for; 0 once
  // it has counted them all.
  int EsBulkRequestsToCount() const;
  // testbedFault on testbed-mongod.
  bool MongoFault(const std::string& json);
  void DropCollection(const std::string& db, const std::string& coll);

  // The daemon against both stand-ins, with `args` after the connection
  // flags and a one-second time flush.
  std::unique_ptr<Process> StartDaemon(const std::vector<std::string>& args = {});
  // StartDaemon, then probes until it is tailing; null (with a failure)
  // when it did not.
  std::unique_ptr<Process> StartTailingDaemon(const std::vector<std::string>& args = {});

  // Elasticsearch's index "<db>.<coll>" against the collection; ids in
  // `left_out` are expected in neither.
  Diff Compare(const std::string& db, const std::string& coll, const std::set<std::string>& left_out = {});
  // Compare until it is clean or `timeout` passed; the last result.
  Diff Converge(const std::string& db, const std::string& coll, Ms timeout, const std::set<std::string>& left_out = {});

 private:
  // Every document of the index; none, with *unreadable set, when a search
  // failed.
  std::map<std::string, Json> EsDocuments(const std::string& index, size_t* count_without_bucket,
                                          std::string* unreadable);

  std::unique_ptr<Server> mongod_;
  // Searches of a whole index under load take their time.
  testsupport::Elastic es_{std::chrono::seconds(60)};
  std::unique_ptr<common::MongocClientPool> pool_;
};

// Documents carry "b" (their id modulo kBuckets), so the comparison can
// read every document of an index in windows that Elasticsearch allows.
inline constexpr int kBuckets = 8;

// A random load of inserts (60%), updates (25%) and deletes (15%) on one
// collection with integer ids, sent in ordered bulks. Each write is one
// oplog entry.
class Load {
 public:
  Load(common::ClientPool& pool, std::string db, std::string coll, uint32_t seed)
      : pool_(pool), db_(std::move(db)), coll_(std::move(coll)), rng_(seed) {}

  // `writes` writes in bulks of `bulk`, pausing `pause` after each;
  // `after_bulk(written so far)` runs after each bulk. Stops early once
  // `stop` is set.
  void Run(int writes, int bulk, Ms pause, const std::function<void(int)>& after_bulk = {},
           const std::atomic<bool>* stop = nullptr);
  int written() const { return written_.load(); }

  // Documents written with "m" a text where the index maps a number:
  // Elasticsearch refuses them. One in `every` inserts when set.
  void RefuseEvery(int every) { refuse_every_ = every; }
  // Ids of such documents still in MongoDB.
  std::set<std::string> RefusedIds();

 private:
  common::ClientPool& pool_;
  std::string db_, coll_;
  std::mt19937 rng_;
  std::vector<int> live_;        // live ids
  std::map<int, size_t> where_;  // id -> index in live_
  std::set<int> refused_;
  int next_id_ = 1;
  int refuse_every_ = 0;
  std::atomic<int> written_{0};
};

// Many threads updating, deleting and re-creating a few hot documents,
// each pausing `pause` after every write.
void HotWriters(common::ClientPool& pool, const std::string& db, const std::string& coll, int threads,
                int writes_per_thread, int hot_documents, Ms pause);

}  // namespace faults
