// The router role: a testbed-mongod answering as a mongos in front of three
// shard stand-ins, driven by libmongoc as an application would drive a real
// mongos, with each shard's own data and oplog read directly.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "tests/support/sharded.h"
#include "tests/testbed_mongod/fixture.h"

namespace testbed_mongod_test {
namespace {

// Starts a cluster of three shard servers behind a router for each test, sends commands through
// the router, and checks the outcome on the shards themselves. Run sends a command and Find reads
// a collection, over either the router's client or a shard's own. Placement and Entries walk the
// clients in shards_ in turn, so a position in that vector is the shard number the assertions use.
// Both return snapshots, so a test that compares data before and after a change must take the
// first one before it makes the change.
constexpr int kShards = 3;
// Sixty consecutive ids are enough for the hashed placement to give each shard a share, which
// several tests depend on.
constexpr int kDocs = 60;

// A URL that libmongoc cannot parse gives a null client, reported here without stopping the
// caller. The client connects on first use, so an unreachable server shows up only at the first
// command. Version 2 of the error API keeps the server's own error codes apart from the driver's,
// under their own domain.
MongoClient Connect(const std::string& url) {
  bson_error_t error;
  mongoc_client_t* client = mongoc_client_new(url.c_str());
  EXPECT_NE(client, nullptr) << url;
  if (client) mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  (void)error;
  return MongoClient(client);
}

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with half a
    // cluster.
    ASSERT_TRUE(cluster_.Start(kShards, &error, {"--noop-interval-secs", "0"})) << error;
    router_ = Connect(cluster_.RouterUrl());
    // Connected in index order: shards_[i] must talk to the server cluster_.shard(i).
    for (int i = 0; i < kShards; ++i) shards_.push_back(Connect(cluster_.ShardUrl(i)));
  }

  // Without `error` the command is expected to succeed and a failure is recorded against the test.
  // With it the caller judges the outcome, and nothing is asserted here. The reply comes back in
  // both cases.
  common::BsonDoc Run(mongoc_client_t* client, const std::string& db, const std::string& json,
                      bson_error_t* error = nullptr) {
    bson_t reply;
    bson_error_t local;
    bool ok =
        mongoc_client_command_simple(client, db.c_str(), Json(json).get(), nullptr, &reply, error ? error : &local);
    if (!error) {
      EXPECT_TRUE(ok) << json << ": " << local.message;
    }
    // libmongoc initialises the reply even when the command fails, so it is copied and destroyed
    // on both paths.
    common::BsonDoc copy(bson_copy(&reply));
    bson_destroy(&reply);
    return copy;
  }
  common::BsonDoc Run(const std::string& db, const std::string& json, bson_error_t* error = nullptr) {
    return Run(router_.get(), db, json, error);
  }

  std::vector<common::BsonDoc> Find(mongoc_client_t* client, const std::string& db, const std::string& coll,
                                    const std::string& filter = "{}", const std::string& opts = "{}") {
    return FindAllWith(client, db, coll, Json(filter), Json(opts));
  }

  // The _id values (ints) each shard holds of shop.items.
  std::vector<std::set<int64_t>> Placement() {
    // Asks each shard directly, past the router, so a document left on two shards appears in two
    // of the sets instead of being merged away.
    std::vector<std::set<int64_t>> out;
    for (auto& shard : shards_) {
      std::set<int64_t> ids;
      for (auto& d : Find(shard.get(), "shop", "items")) ids.insert(GetInt(d.get(), "_id"));
      out.push_back(ids);
    }
    return out;
  }

  // Every data entry of shop.items in every shard's oplog, oldest first by ts.
  struct Entry {
    // Seconds in the high 32 bits and the ordinal in the low ones, so comparing the integers
    // compares the timestamps.
    uint64_t ts;
    size_t shard;
    common::BsonDoc doc;
  };
  std::vector<Entry> Entries(const std::string& ns = "shop.items") {
    std::vector<Entry> out;
    // The braces in the push evaluate from left to right, so the timestamp is read out of `e`
    // before `e` is moved into the entry. Putting `doc` ahead of `ts` in Entry would break that.
    for (size_t i = 0; i < shards_.size(); ++i)
      for (auto& e : Find(shards_[i].get(), "local", "oplog.rs", R"({"ns": ")" + ns + R"("})"))
        out.push_back(Entry{GetTimestamp(e.get(), "ts"), i, std::move(e)});
    // The sort is not stable and compares nothing but ts; entries of equal timestamp from two
    // shards would come out in no fixed order.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.ts < b.ts; });
    return out;
  }

  // Inserts the ids from `from` up to but not including `to` in a single command, leaving the
  // router to split it among the shards. InsertItems(0, 2) sends ids 0 and 1, and n in the merged
  // reply must be 2.
  void InsertItems(int from, int to) {
    std::string docs;
    for (int i = from; i < to; ++i)
      docs += (i > from ? "," : "") + std::string(R"({"_id": )") + std::to_string(i) + R"(, "v": 0})";
    common::BsonDoc reply = Run("shop", R"({"insert": "items", "documents": [)" + docs + "]}");
    EXPECT_EQ(GetInt(reply.get(), "n"), to - from);
  }

  // Declared ahead of the clients so that it is destroyed after them: the connections close before
  // the servers go away.
  testsupport::ShardedCluster cluster_;
  MongoClient router_;
  std::vector<MongoClient> shards_;
};

TEST_F(Router, AnswersHelloAsMongosAndListsItsShards) {
  common::BsonDoc hello = Run("admin", R"({"hello": 1})");
  // Drivers recognise a mongos by this msg value; a setName would make them take the router for a
  // replica set member.
  EXPECT_EQ(GetString(hello.get(), "msg"), "isdbgrid");
  EXPECT_FALSE(Has(hello.get(), "setName"));
  EXPECT_TRUE(Has(hello.get(), "$clusterTime.clusterTime"));
  auto shards = Find(router_.get(), "config", "shards");
  ASSERT_EQ(shards.size(), size_t(kShards));
  for (int i = 0; i < kShards; ++i) {
    EXPECT_EQ(GetString(shards[i].get(), "_id"), cluster_.ShardId(i));
    EXPECT_EQ(GetString(shards[i].get(), "host"), cluster_.ShardId(i) + "/" + cluster_.shard(i).HostPort());
  }
}

TEST_F(Router, RoutesWritesAndFindsByHashedId) {
  InsertItems(0, kDocs);
  auto placement = Placement();
  std::set<int64_t> all;
  size_t total = 0;
  for (auto& ids : placement) {
    EXPECT_FALSE(ids.empty()) << "a shard got no share of " << kDocs << " documents";
    // The sizes are summed beside the union because only the sum reveals a copy: an id held by two
    // shards counts twice in total and once in `all`.
    total += ids.size();
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(total, size_t(kDocs)) << "a document is on two shards";
  EXPECT_EQ(all.size(), size_t(kDocs));

  // By _id, by $in, and scattered with a sort and a batch size that makes
  // the router's cursor go on in getMores.
  EXPECT_EQ(Find(router_.get(), "shop", "items", R"({"_id": 7})").size(), 1u);
  EXPECT_EQ(Find(router_.get(), "shop", "items", R"({"_id": {"$in": [1, 2, 3, 99]}})").size(), 3u);
  // With at most 7 documents a batch, 60 need at least nine replies, and the descending order has
  // to hold across their boundaries: 59 first, 0 last.
  auto sorted = Find(router_.get(), "shop", "items", "{}", R"({"sort": {"_id": -1}, "batchSize": 7})");
  ASSERT_EQ(sorted.size(), size_t(kDocs));
  for (int i = 0; i < kDocs; ++i) EXPECT_EQ(GetInt(sorted[i].get(), "_id"), kDocs - 1 - i);

  // The statements must run in order. The first sets v to 1 on id 7, so the second, matching v 0,
  // finds the other 59, and the third inserts id 500. That makes n 1 + 59 + 1 = 61.
  common::BsonDoc updated = Run("shop", R"({"update": "items", "updates": [{"q": {"_id": 7}, "u": {"$set": {"v": 1}}},
      {"q": {"v": 0}, "u": {"$set": {"w": 1}}, "multi": true}, {"q": {"_id": 500}, "u": {"$set": {"v": 2}}, "upsert": true}]})");
  EXPECT_EQ(GetInt(updated.get(), "n"), 1 + (kDocs - 1) + 1);
  // The index is the upsert's place in the client's command, counted from 0, whatever its place in
  // the part a shard received.
  EXPECT_EQ(GetInt(updated.get(), "upserted.0.index"), 2);
  common::BsonDoc deleted =
      Run("shop", R"({"delete": "items", "deletes": [{"q": {"_id": 7}, "limit": 1}, {"q": {"w": 1}, "limit": 0}]})");
  // Id 7 never got w, so the two statements do not overlap: one document and then 59, which leaves
  // only the upserted 500.
  EXPECT_EQ(GetInt(deleted.get(), "n"), 1 + (kDocs - 1));
  auto left = Find(router_.get(), "shop", "items");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(GetInt(left[0].get(), "_id"), 500);

  // Each shard's oplog holds the inserts of its own documents only.
  for (const Entry& e : Entries()) {
    if (GetString(e.doc.get(), "op") != "i") continue;
    int64_t id = GetInt(e.doc.get(), "o._id");
    // Id 500 was upserted after `placement` was taken, so the snapshot cannot say where it
    // belongs.
    if (id < kDocs) {
      EXPECT_TRUE(placement[e.shard].count(id)) << id << " logged on shard " << e.shard;
    }
  }
}

// A mongos runs a scattered find on every shard at once: with each shard's
// next reply held back, the find waits about one hold, not one per shard.
TEST_F(Router, AScatteredFindRunsOnEveryShardAtOnce) {
  InsertItems(0, kDocs);
  constexpr int kHoldMs = 2000;
  for (auto& shard : shards_)
    Run(shard.get(), "admin",
        R"({"testbedFault": "stallReplies", "ms": )" + std::to_string(kHoldMs) + ", \"times\": 1}");
  // The clock starts once the faults are armed. Each hold serves a single reply, so a query to the
  // shards between arming and this find would use it up.
  const auto start = std::chrono::steady_clock::now();
  auto sorted = Find(router_.get(), "shop", "items", "{}", R"({"sort": {"_id": 1}})");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(sorted.size(), size_t(kDocs));
  for (int i = 0; i < kDocs; ++i) EXPECT_EQ(GetInt(sorted[i].get(), "_id"), i);
  // One shard after the other would take kShards holds.
  EXPECT_LT(waited, std::chrono::milliseconds(kHoldMs * (kShards - 1)));
}

TEST_F(Router, DuplicateKeysReportTheClientsStatementIndex) {
  InsertItems(0, 10);
  bson_error_t error;
  // Ids 0 to 9 exist, so the documents at positions 1 and 3 collide while 100 and 101 go in. Being
  // unordered, the insert goes on past the first collision. The error argument keeps Run from
  // asserting success; the outcome is read from the reply.
  common::BsonDoc reply = Run("shop", R"({"insert": "items", "ordered": false,
      "documents": [{"_id": 100}, {"_id": 3}, {"_id": 101}, {"_id": 8}]})",
                              &error);
  EXPECT_EQ(GetInt(reply.get(), "n"), 2);
  // Collected in a set because the order in which the shards' errors are merged is not part of the
  // check.
  std::set<int64_t> indexes;
  for (int i = 0; i < 2; ++i) {
    std::string key = "writeErrors." + std::to_string(i);
    EXPECT_EQ(GetInt(reply.get(), (key + ".code").c_str()), 11000);
    indexes.insert(GetInt(reply.get(), (key + ".index").c_str()));
  }
  EXPECT_EQ(indexes, (std::set<int64_t>{1, 3}));
}

// Writes through the router, alternating between shards, log entries whose
// timestamps follow the order the writes were made in: one clock for the
// whole cluster.
TEST_F(Router, TimestampsFollowTheOrderOfWritesAcrossShards) {
  // Each update is a command of its own, sent after the previous one was answered, so the order of
  // the writes is known. Round 0 inserts the twenty ids and rounds 1 and 2 modify them, giving 60
  // entries.
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 20; ++i)
      Run("shop", R"({"update": "items", "updates": [{"q": {"_id": )" + std::to_string(i) +
                      R"(}, "u": {"$set": {"round": )" + std::to_string(round) + R"(}}, "upsert": true}]})");
  std::vector<int64_t> order;  // the ids written, by ts
  std::set<size_t> shards_seen;
  for (const Entry& e : Entries()) {
    const bool insert = GetString(e.doc.get(), "op") == "i";
    // An insert entry carries the whole document in o; an update entry has the change there and
    // the _id in o2.
    order.push_back(GetInt(e.doc.get(), insert ? "o._id" : "o2._id"));
    shards_seen.insert(e.shard);
  }
  // Had the ids landed on one shard, the order below would say nothing about a clock shared
  // between shards.
  EXPECT_EQ(shards_seen.size(), size_t(kShards));
  ASSERT_EQ(order.size(), 60u);
  // Each round writes ids 0 to 19, so entry 25, for instance, must be id 5 of the second round.
  for (size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], int64_t(k % 20)) << "entry " << k;
}

TEST_F(Router, MovingARangeWritesMigrationEntriesOnBothSides) {
  InsertItems(0, kDocs);
  auto before = Placement();
  // The whole hash space to shard 2: everything of shards 0 and 1 moves.
  common::BsonDoc moved = Run("admin", R"({"testbedMoveRange": "shop.items", "to": "sh2"})");
  EXPECT_EQ(GetInt(moved.get(), "moved"), int64_t(before[0].size() + before[1].size()));
  auto after = Placement();
  EXPECT_TRUE(after[0].empty());
  EXPECT_TRUE(after[1].empty());
  EXPECT_EQ(after[2].size(), size_t(kDocs));
  EXPECT_EQ(Find(router_.get(), "shop", "items").size(), size_t(kDocs));

  // The migration's entries: inserts on the recipient, deletes on the
  // donors, every one marked; the application's own inserts are not.
  std::map<int64_t, uint64_t> migrated_in;
  // Shard 2 logs two kinds of insert. An id it did not hold in `before` arrived with the move and
  // must be marked; one it already held came from the application.
  for (const Entry& e : Entries()) {
    const std::string op = GetString(e.doc.get(), "op");
    const bool marked = Has(e.doc.get(), "fromMigrate");
    if (op == "d") {
      EXPECT_TRUE(marked);
      EXPECT_NE(e.shard, 2u);
    } else if (op == "i" && e.shard == 2 && !before[2].count(GetInt(e.doc.get(), "o._id"))) {
      EXPECT_TRUE(marked);
      migrated_in[GetInt(e.doc.get(), "o._id")] = e.ts;
    } else if (op == "i") {
      EXPECT_FALSE(marked);
    }
  }
  // The map is keyed by id, so equal sizes mean that each moved document has a logged arrival.
  EXPECT_EQ(migrated_in.size(), before[0].size() + before[1].size());

  // A moved document changed afterwards: its new entry follows the move.
  int64_t id = *before[0].begin();
  Run("shop",
      R"({"update": "items", "updates": [{"q": {"_id": )" + std::to_string(id) + R"(}, "u": {"$set": {"v": 9}}}]})");
  // Read again after the update; the last entry in timestamp order is the newest of the whole
  // cluster.
  auto entries = Entries();
  ASSERT_EQ(GetString(entries.back().doc.get(), "op"), "u");
  EXPECT_EQ(entries.back().shard, 2u);
  EXPECT_GT(entries.back().ts, migrated_in[id]);
}

TEST_F(Router, AddedShardTakesARangeAndARemovedOneHandsItsDocumentsOn) {
  InsertItems(0, kDocs);
  std::string id, seed, error;
  ASSERT_TRUE(cluster_.StartSpareShard(&id, &seed, &error, {"--noop-interval-secs", "0"})) << error;
  Run("admin", R"({"addShard": ")" + seed + R"(", "name": ")" + id + R"("})");
  EXPECT_EQ(Find(router_.get(), "config", "shards").size(), size_t(kShards + 1));
  // Position 3 of shards_ has to be the new shard before Placement()[kShards] is read below.
  shards_.push_back(Connect(cluster_.ShardUrl(kShards)));
  // Only hashes from 0 upwards move, so the older shards keep the documents with negative hashes.
  // How many move depends on the hash, hence the check for more than zero.
  common::BsonDoc moved =
      Run("admin", R"({"testbedMoveRange": "shop.items", "min": {"$numberLong": "0"}, "to": ")" + id + R"("})");
  EXPECT_GT(GetInt(moved.get(), "moved"), 0);
  EXPECT_FALSE(Placement()[kShards].empty());

  Run("admin", R"({"removeShard": "sh0"})");
  auto shards = Find(router_.get(), "config", "shards");
  EXPECT_EQ(shards.size(), size_t(kShards));
  // The removed server still runs and keeps its place in shards_, so it can be asked directly
  // whether its documents have gone.
  EXPECT_TRUE(Placement()[0].empty());
  EXPECT_EQ(Find(router_.get(), "shop", "items").size(), size_t(kDocs));
  // New documents never go to the removed shard.
  InsertItems(kDocs, 2 * kDocs);
  EXPECT_TRUE(Placement()[0].empty());
  EXPECT_EQ(Find(router_.get(), "shop", "items").size(), size_t(2 * kDocs));
}

TEST_F(Router, MergesCatalogsAndDropsOnEveryShard) {
  InsertItems(0, kDocs);
  // A single document lives on a single shard, so the merged listing has to include a collection
  // that the other shards lack, and name "items" once although three shards hold it.
  Run("shop", R"({"insert": "notes", "documents": [{"_id": "only-one"}]})");
  common::BsonDoc dbs = Run("admin", R"({"listDatabases": 1, "nameOnly": true})");
  EXPECT_NE(dbs.ToJson().find(R"("shop")"), std::string::npos) << dbs.ToJson();
  mongoc_database_t* db = mongoc_client_get_database(router_.get(), "shop");
  bson_error_t error;
  char** names = mongoc_database_get_collection_names_with_opts(db, nullptr, &error);
  ASSERT_NE(names, nullptr) << error.message;
  std::vector<std::string> got;
  for (char** n = names; *n; ++n) got.push_back(*n);
  bson_strfreev(names);
  mongoc_database_destroy(db);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"items", "notes"}));

  Run("shop", R"({"drop": "items"})");
  std::set<size_t> dropped_on;
  // A drop is logged as a command, under the database's $cmd namespace with the collection named
  // in o.drop.
  for (const Entry& e : Entries("shop.$cmd"))
    if (Has(e.doc.get(), "o.drop")) dropped_on.insert(e.shard);
  EXPECT_EQ(dropped_on.size(), size_t(kShards));
  EXPECT_TRUE(Find(router_.get(), "shop", "items").empty());
  // A collection only one shard held is dropped there; the drop succeeds.
  Run("shop", R"({"drop": "notes"})");
  bson_error_t missing;
  Run("shop", R"({"drop": "never"})", &missing);
  // 26 is the server's NamespaceNotFound: a drop fails when no shard has the collection.
  EXPECT_EQ(missing.code, 26u);
}

}  // namespace
}  // namespace testbed_mongod_test
