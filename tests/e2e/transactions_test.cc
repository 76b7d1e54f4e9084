// Writes MongoDB makes as applyOps entries reach Elasticsearch: transactions
// (single entries, chains, prepared), batched deletes and TTL batches, on
// each release the stand-in presents, and a chain survives a SIGKILL.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/bson.h"
#include "common/mongoc_handles.h"
#include "tests/e2e/stack.h"
#include "tests/support/compare.h"

namespace e2e {
namespace {

// Returns a handle that owns the parsed document. Text that does not parse gives null from
// libbson; the check then records a failure quoting the text, but does not end the test.
common::BsonDoc FromJson(const std::string& json) {
  bson_error_t error;
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  EXPECT_NE(doc, nullptr) << error.message << " in " << json;
  return common::BsonDoc(doc);
}

// The writes of one transaction, each in its session.
class Transaction {
 public:
  // Starting the transaction sends nothing yet: the driver announces it to the server with the
  // first write made in the session.
  explicit Transaction(mongoc_client_t* client) : client_(client) {
    bson_error_t error;
    session_.reset(mongoc_client_start_session(client, nullptr, &error));
    EXPECT_TRUE(session_) << error.message;
    EXPECT_TRUE(mongoc_client_session_start_transaction(session_.get(), nullptr, &error)) << error.message;
  }
  void Insert(const std::string& db, const std::string& coll, const std::string& doc) {
    // The document parsed inside the lambda is a temporary that lives until the insert call has
    // returned, so nothing has to be freed here.
    Run(db, coll, [&](mongoc_collection_t* c, const bson_t* opts, bson_error_t* e) {
      return mongoc_collection_insert_one(c, FromJson(doc).get(), opts, nullptr, e);
    });
  }
  void Update(const std::string& db, const std::string& coll, const std::string& selector, const std::string& update) {
    Run(db, coll, [&](mongoc_collection_t* c, const bson_t* opts, bson_error_t* e) {
      return mongoc_collection_update_one(c, FromJson(selector).get(), FromJson(update).get(), opts, nullptr, e);
    });
  }
  void Delete(const std::string& db, const std::string& coll, const std::string& selector) {
    Run(db, coll, [&](mongoc_collection_t* c, const bson_t* opts, bson_error_t* e) {
      return mongoc_collection_delete_one(c, FromJson(selector).get(), opts, nullptr, e);
    });
  }
  // The driver initializes the reply whether or not the commit succeeds, so it is destroyed on
  // both outcomes.
  void Commit() {
    bson_error_t error;
    bson_t reply;
    EXPECT_TRUE(mongoc_client_session_commit_transaction(session_.get(), &reply, &error)) << error.message;
    bson_destroy(&reply);
  }
  void Abort() {
    bson_error_t error;
    EXPECT_TRUE(mongoc_client_session_abort_transaction(session_.get(), &error)) << error.message;
  }

 private:
  // `write(collection, opts, error)` makes one write inside the session.
  template <class Write>
  void Run(const std::string& db, const std::string& coll, const Write& write) {
    common::MongoCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
    common::BsonDoc opts;
    bson_error_t error;
    // Adds the session id to the options. Without it the write would run on its own, outside the
    // transaction, and reach the oplog even if the transaction were aborted. The ASSERT leaves
    // only this helper; the calling test runs on with the failure recorded.
    ASSERT_TRUE(mongoc_client_session_append(session_.get(), opts.get(), &error)) << error.message;
    EXPECT_TRUE(write(c.get(), opts.get(), &error)) << db << "." << coll << ": " << error.message;
  }

  // Borrowed, and the session belongs to it, so the client must outlive this object.
  mongoc_client_t* client_;
  common::MongoClientSession session_;
};

// db.coll in Elasticsearch against MongoDB, once they agree or after 30 s.
testsupport::Diff Converge(const Mongo& mongo, const Elastic& elastic, const std::string& db, const std::string& coll) {
  testsupport::Diff diff;
  // The result of the wait is dropped on purpose: after a timeout the caller gets the last
  // comparison and can print how the stores still differ.
  WaitUntil(
      [&] {
        diff = testsupport::CompareDocuments(mongo.Documents(db, coll), elastic.Documents(db + "." + coll));
        return diff.clean();
      },
      Ms(30000));
  return diff;
}

// The stand-in of each release; the flags a test adds come after.
class VersionedTest : public StackTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // gtest constructs the fixture before it calls SetUp, so the arguments are in place by then.
  // With a real server's default of 60 seconds between TTL passes, the 30-second waits below could
  // end before the first expiry.
  VersionedTest() { mongod_args_ = {"--version", GetParam(), "--ttl-monitor-sleep-secs", "0.2"}; }
};

using TransactionsTest = VersionedTest;

TEST_P(TransactionsTest, CommittedChangesAcrossDatabasesArriveAndAbortedOnesDoNot) {
  auto daemon = StartTailingDaemon();
  ASSERT_TRUE(daemon);
  // Ids 1 to 3 give the transactions something to change: the committed one updates 1 and deletes
  // 2, and the aborted one aims at 3.
  mongo_.InsertInts("shop", "items", 1, 3);
  mongo_.InsertInts("crm", "people", 1, 3);
  {
    // One transaction with an insert, an update and a delete in each of two databases. Afterwards
    // both collections hold ids 1 (changed), 3 and 10.
    Transaction tx(mongo_.client());
    tx.Insert("shop", "items", R"({"_id": 10, "n": 10})");
    tx.Update("shop", "items", R"({"_id": 1})", R"({"$set": {"changed": true}})");
    tx.Delete("shop", "items", R"({"_id": 2})");
    tx.Insert("crm", "people", R"({"_id": 10, "name": "new"})");
    tx.Update("crm", "people", R"({"_id": 1})", R"({"$set": {"changed": true}})");
    tx.Delete("crm", "people", R"({"_id": 2})");
    tx.Commit();
  }
  {
    // Touches ids the committed transaction left alone, so a leak would show: 20 would be extra,
    // items 3 would carry "aborted", and people 3 would be gone.
    Transaction tx(mongo_.client());
    tx.Insert("shop", "items", R"({"_id": 20})");
    tx.Update("shop", "items", R"({"_id": 3})", R"({"$set": {"aborted": true}})");
    tx.Delete("crm", "people", R"({"_id": 3})");
    tx.Abort();
  }
  // A marker written after both transactions. Once it has arrived, the absence of the aborted
  // writes means they were dropped and not merely still on their way.
  mongo_.InsertInts("shop", "items", 99, 99);  // after both
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Source("shop.items", "items", "99").has_value(); }, Ms(30000)))
      << daemon->Stderr();
  for (const auto& [db, coll] : {std::pair{"shop", "items"}, std::pair{"crm", "people"}}) {
    testsupport::Diff diff = Converge(mongo_, elastic_, db, coll);
    EXPECT_TRUE(diff.clean()) << db << "." << coll << ": " << diff;
  }
  EXPECT_EQ(elastic_.Documents("shop.items").count("20"), 0u);
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST_P(TransactionsTest, DeleteManyAndTtlExpiriesLeaveElasticsearch) {
  auto daemon = StartTailingDaemon();
  ASSERT_TRUE(daemon);
  // Each document has "n" equal to its id, so the delete below removes 5001 to 10000 and leaves
  // 5,000.
  mongo_.InsertInts("shop", "items", 1, 10000);
  common::MongoCollection items(mongoc_client_get_collection(mongo_.client(), "shop", "items"));
  bson_error_t error;
  ASSERT_TRUE(
      mongoc_collection_delete_many(items.get(), FromJson(R"({"n": {"$gt": 5000}})").get(), nullptr, nullptr, &error))
      << error.message;
  testsupport::Diff diff = Converge(mongo_, elastic_, "shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  // Two empty stores would agree as well, so the count shows that the right half survived.
  EXPECT_EQ(diff.documents, 5000u);

  // 2,000 documents past their time and 10 that stay.
  for (int n = 1; n <= 2010; ++n) {
    const std::string at = n <= 2000 ? "2020-01-01T00:00:00Z" : "2100-01-01T00:00:00Z";
    mongo_.Insert("shop", "sessions", R"({"_id": )" + std::to_string(n) + R"(, "at": {"$date": ")" + at + R"("}})");
  }
  // All 2,010 must be in Elasticsearch before the index exists. Otherwise an expired document
  // might never have been indexed, and its absence would prove nothing about the TTL delete.
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Documents("shop.sessions").size() == 2010; }, Ms(30000)));
  common::MongoDatabase shop(mongoc_client_get_database(mongo_.client(), "shop"));
  // With expireAfterSeconds 0 a document expires at the very time in its "at" field, so the first
  // 2,000 are due as soon as the index is there.
  ASSERT_TRUE(mongoc_database_command_simple(
      shop.get(),
      FromJson(
          R"({"createIndexes": "sessions", "indexes": [{"key": {"at": 1}, "name": "at_1", "expireAfterSeconds": 0}]})")
          .get(),
      nullptr, nullptr, &error))
      << error.message;
  ASSERT_TRUE(WaitUntil([&] { return mongo_.Documents("shop", "sessions").size() == 10; }, Ms(30000)));
  // The comparison does not read dates back from Elasticsearch's text:
  // the ids are what matters here.
  auto ids = [](const std::map<std::string, Json>& docs) {
    std::vector<std::string> out;
    for (const auto& [id, doc] : docs) out.push_back(id);
    return out;
  };
  std::vector<std::string> left;
  for (int n = 2001; n <= 2010; ++n) left.push_back(std::to_string(n));
  // The map hands out ids in string order, so the expected list is sorted as strings too before
  // the two are compared.
  std::sort(left.begin(), left.end());
  EXPECT_TRUE(WaitUntil([&] { return ids(elastic_.Documents("shop.sessions")) == left; }, Ms(30000)))
      << elastic_.Documents("shop.sessions").size();
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

// The chain and prepare handling does not differ between releases.
class HeldTransactionsTest : public StackTest {
 protected:
  // A limit of 2,000 bytes per entry turns even a modest transaction into a chain of applyOps
  // entries.
  HeldTransactionsTest() { mongod_args_ = {"--version", "8.0", "--transaction-entry-limit-bytes", "2000"}; }

  // The reply of an admin command, which must succeed.
  Json Admin(const std::string& json) {
    bson_t reply;
    bson_error_t error;
    const bool ok =
        mongoc_client_command_simple(mongo_.client(), "admin", FromJson(json).get(), nullptr, &reply, &error);
    EXPECT_TRUE(ok) << json << ": " << error.message;
    // Relaxed extended JSON writes integers as plain numbers, which lets callers read the
    // timestamp parts and dump txnNumber straight into the next command. The text is libbson's and
    // goes back through bson_free.
    char* text = bson_as_relaxed_extended_json(&reply, nullptr);
    Json answer = Json::parse(text);
    bson_free(text);
    bson_destroy(&reply);
    return answer;
  }
};

TEST_F(HeldTransactionsTest, AChainKilledWhileHandedOnIsReadAgainWholeAfterResume) {
  // The transaction below makes 202 changes, so at ten documents a request it needs at least 21
  // bulk requests. That leaves a wide window in which only part of it has arrived.
  auto first = StartTailingDaemon({"-resume", "-elasticsearch-max-docs", "10"});
  ASSERT_TRUE(first);
  mongo_.InsertInts("shop", "items", 1, 5);
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Documents("shop.items").size() == 5; }, Ms(20000)));
  // Slow bulk answers keep the chain in flight long enough to kill it there.
  elastic_.Http("POST", "/_testbed/faults/delay", R"({"path": "/_bulk", "ms": 150})");

  // Another client writes on while the transaction runs and commits.
  std::atomic<bool> stop{false};
  std::thread other([&] {
    // A mongoc client must not be used by two threads at once, so this thread opens its own and
    // leaves the fixture's to the transaction.
    std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(mongoc_client_new(mongo_.Url().c_str()),
                                                                              mongoc_client_destroy);
    common::MongoCollection c(mongoc_client_get_collection(client.get(), "shop", "other"));
    // The bound keeps these ids below 100000, clear of the marker 200000 inserted after the
    // restart.
    for (int n = 1; !stop.load() && n < 100000; ++n) {
      common::BsonDoc doc;
      BSON_APPEND_INT32(doc.get(), "_id", n);
      bson_error_t error;
      if (!mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) break;
      std::this_thread::sleep_for(Ms(5));
    }
  });
  {
    Transaction tx(mongo_.client());
    // The padding alone is 31 bytes a document, over 6,000 bytes for the 200 inserts, so at 2,000
    // bytes an entry the chain has several links.
    for (int n = 1000; n < 1200; ++n)
      tx.Insert("shop", "items", R"({"_id": )" + std::to_string(n) + R"(, "pad": "0123456789012345678901234567890"})");
    tx.Update("shop", "items", R"({"_id": 1})", R"({"$set": {"changed": true}})");
    tx.Delete("shop", "items", R"({"_id": 2})");
    tx.Commit();
  }
  // The first entry of a chain points back to a zero optime, which tells it from the later partial
  // entries.
  const int64_t start =
      mongo_.OplogTimestamp(R"({"o.partialTxn": true, "prevOpTime.ts": {"$timestamp": {"t": 0, "i": 0}}})");
  // Only the last entry of a chain carries "count", and its timestamp is that of the commit.
  const int64_t commit = mongo_.OplogTimestamp(R"({"o.count": {"$exists": true}})");
  ASSERT_GT(start, 0);
  ASSERT_GT(commit, start);
  // A partial entry with a non-zero predecessor lies between the first and the last, so the chain
  // has at least three entries.
  ASSERT_GT(
      mongo_.OplogTimestamp(R"({"o.partialTxn": true, "prevOpTime.ts": {"$gt": {"$timestamp": {"t": 0, "i": 0}}}})"),
      start)
      << "the transaction should be a chain of several entries";
  // Killed with part of the chain in Elasticsearch.
  EXPECT_TRUE(WaitUntil([&] { return elastic_.Documents("shop.items").size() >= 20; }, Ms(20000)));
  first->Kill();
  // The other client is stopped only after the kill, so the second daemon may also find writes
  // made while none was running.
  stop = true;
  other.join();
  // The whole chain would leave 204 documents: 5 - 1 + 200. Fewer than 200 proves the kill came in
  // the middle.
  EXPECT_LT(elastic_.Documents("shop.items").size(), 200u) << "the chain was handed on before the kill";
  // A position inside the chain would make the resumed daemon start past the first entries and
  // lose their writes. It must lie before the chain or at the commit or later.
  const int64_t saved = mongo_.SavedTimestamp("default");
  EXPECT_TRUE(saved < start || saved >= commit) << "saved " << saved << " inside the chain " << start << ".." << commit;

  elastic_.Http("DELETE", "/_testbed/faults");
  auto second = StartDaemon(mongo_, elastic_, {"-resume", "-verbose"});
  ASSERT_TRUE(second);
  mongo_.InsertInts("shop", "other", 200000, 200000);
  for (const char* coll : {"items", "other"}) {
    testsupport::Diff diff = Converge(mongo_, elastic_, "shop", coll);
    EXPECT_TRUE(diff.clean()) << coll << ": " << diff;
  }
  // The last inserted id is 1199, so 1200 must not exist.
  EXPECT_EQ(elastic_.Documents("shop.items").count("1200"), 0u);
  for (int n = 1000; n < 1200; ++n) EXPECT_TRUE(elastic_.Documents("shop.items").count(std::to_string(n))) << n;
  EXPECT_TRUE(second->WaitForStdout("released from", Ms(5000))) << second->Stdout();
  EXPECT_EQ(second->Terminate(), 0) << second->Stderr();
}

TEST_F(HeldTransactionsTest, PreparedArrivesAtTheCommitAndNothingOfAnAbort) {
  auto daemon = StartTailingDaemon({"-resume"});
  ASSERT_TRUE(daemon);
  mongo_.InsertInts("shop", "items", 2, 3);
  // The operations are given in oplog form: insert 1, replace 2, delete 3. None of them may show
  // before the commit.
  Json prepared = Admin(R"({"testbedFault": "prepareTransaction", "operations": [
      {"op": "i", "ns": "shop.items", "o": {"_id": 1, "n": 1}},
      {"op": "u", "ns": "shop.items", "o2": {"_id": 2}, "o": {"_id": 2, "replaced": true}},
      {"op": "d", "ns": "shop.items", "o": {"_id": 3}}]})");
  // Written while the transaction is still open. Its arrival shows that a held transaction does
  // not hold up the writes after it.
  mongo_.InsertInts("shop", "items", 50, 50);
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Source("shop.items", "items", "50").has_value(); }, Ms(20000)));
  EXPECT_FALSE(elastic_.Source("shop.items", "items", "1").has_value());
  EXPECT_TRUE(elastic_.Source("shop.items", "items", "3").has_value());
  // Packs seconds into the high 32 bits and the increment into the low ones, so plain integer
  // order is oplog order. For example t=1, i=2 gives 4294967298.
  const int64_t prepare_ts = (int64_t{prepared["prepareTimestamp"]["$timestamp"]["t"].get<int64_t>()} << 32) |
                             prepared["prepareTimestamp"]["$timestamp"]["i"].get<int64_t>();
  // While it is open, nothing saved passes it.
  EXPECT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("default") != 0; }, Ms(10000)));
  EXPECT_LT(mongo_.SavedTimestamp("default"), prepare_ts);

  Admin(R"({"testbedFault": "commitPreparedTransaction", "txnNumber": )" + prepared["txnNumber"].dump() + "}");
  testsupport::Diff diff = Converge(mongo_, elastic_, "shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  // Ids 1, 2 and 50 remain; 3 went with the commit.
  EXPECT_EQ(diff.documents, 3u);

  Json aborted = Admin(R"({"testbedFault": "prepareTransaction", "operations": [
      {"op": "i", "ns": "shop.items", "o": {"_id": 4}}, {"op": "d", "ns": "shop.items", "o": {"_id": 50}}]})");
  Admin(R"({"testbedFault": "abortPreparedTransaction", "txnNumber": )" + aborted["txnNumber"].dump() + "}");
  mongo_.InsertInts("shop", "items", 51, 51);
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Source("shop.items", "items", "51").has_value(); }, Ms(20000)));
  diff = Converge(mongo_, elastic_, "shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  // The marker 51 joins 1, 2 and 50. A leaked abort would have added 4 and removed 50.
  EXPECT_EQ(diff.documents, 4u);
  // With no transaction open any more, the saved position must catch up with the very last insert,
  // so an abort has to release its hold just as a commit does.
  const int64_t last = mongo_.OplogTimestamp(R"({"op": "i", "o._id": 51})");
  EXPECT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("default") == last; }, Ms(10000)));
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

// Every worker reads every transaction; each inner document is indexed by
// exactly one of them.
TEST_F(HeldTransactionsTest, ThreeWorkersIndexEachInnerDocumentOnce) {
  testsupport::ConfigFile config("workers = [\"a\", \"b\", \"c\"]\n");
  std::vector<std::unique_ptr<Process>> workers;
  // Replay: each reads the whole oplog, however late it starts.
  for (const char* name : {"a", "b", "c"})
    workers.push_back(StartDaemon(mongo_, elastic_, {"-f", config.path(), "-worker", name, "-replay"}));
  // Three transactions of 50 inserts: ids 0-49, 100-149 and 200-249. The next one deletes 0-9,
  // which leaves 140.
  for (int t = 0; t < 3; ++t) {
    Transaction tx(mongo_.client());
    for (int n = 0; n < 50; ++n) tx.Insert("shop", "items", R"({"_id": )" + std::to_string(t * 100 + n) + "}");
    tx.Commit();
  }
  {
    Transaction tx(mongo_.client());
    for (int n = 0; n < 10; ++n) tx.Delete("shop", "items", R"({"_id": )" + std::to_string(n) + "}");
    tx.Commit();
  }
  testsupport::Diff diff = Converge(mongo_, elastic_, "shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(diff.documents, 140u);
  // An insert whose document was deleted before it was read sends nothing;
  // everything else is sent, by one worker.
  std::map<std::string, int> actions;
  WaitUntil(
      [&] {
        // Each poll counts from scratch; otherwise actions seen in an earlier poll would be
        // counted again and look like duplicates.
        actions.clear();
        for (const BulkAction& a : elastic_.BulkActions("shop.items")) ++actions[a.action + " " + a.id];
        // The certain actions are 140 index and 10 delete. Index actions for ids 0-9 may come on
        // top, so the total lies between 150 and 160.
        return actions.size() >= 150u;
      },
      Ms(10000));
  // A count of 2 would mean that two workers both took the same document.
  for (const auto& [action, count] : actions) EXPECT_EQ(count, 1) << action;
  for (int n = 0; n < 10; ++n) EXPECT_EQ(actions.count("delete " + std::to_string(n)), 1u) << n;
  // Ids 0-9 are skipped because their inserts may have sent nothing.
  for (int t = 0; t < 3; ++t)
    for (int n = t == 0 ? 10 : 0; n < 50; ++n) EXPECT_EQ(actions.count("index " + std::to_string(t * 100 + n)), 1u);
  for (auto& worker : workers) EXPECT_EQ(worker->Terminate(), 0) << worker->Stderr();
}

// Test names may not contain a dot, so "6.0" becomes MongoDB6. Two releases with the same first
// digit would clash, since gtest requires unique names.
INSTANTIATE_TEST_SUITE_P(Releases, TransactionsTest, ::testing::Values("6.0", "7.0", "8.0"),
                         [](const auto& release) { return "MongoDB" + release.param.substr(0, 1); });

}  // namespace
}  // namespace e2e
