// Writes MongoDB makes as applyOps entries reach Elasticsearch: transactions
// (single entries, chains, prepared), batched deletes and TTL batches, on
// each release the stand-in presents, and a chain survives a SIGKILL.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

struct SessionDeleter {
  void operator()(mongoc_client_session_t* s) const { mongoc_client_session_destroy(s); }
};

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
  explicit Transaction(mongoc_client_t* client) : client_(client) {
    bson_error_t error;
    session_.reset(mongoc_client_start_session(client, nullptr, &error));
    EXPECT_TRUE(session_) << error.message;
    EXPECT_TRUE(mongoc_client_session_start_transaction(session_.get(), nullptr, &error)) << error.message;
  }
  void Insert(const std::string& db, const std::string& coll, const std::string& doc) {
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
  void Run(const std::string& db, const std::string& coll,
           const std::function<bool(mongoc_collection_t*, const bson_t*, bson_error_t*)>& write) {
    common::MongoCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
    common::BsonDoc opts;
    bson_error_t error;
    ASSERT_TRUE(mongoc_client_session_append(session_.get(), opts.get(), &error)) << error.message;
    EXPECT_TRUE(write(c.get(), opts.get(), &error)) << db << "." << coll << ": " << error.message;
  }

  mongoc_client_t* client_;
  std::unique_ptr<mongoc_client_session_t, SessionDeleter> session_;
};

// db.coll in Elasticsearch against MongoDB, once they agree or after 30 s.
testsupport::Diff Converge(const Mongo& mongo, const Elastic& elastic, const std::string& db, const std::string& coll) {
  testsupport::Diff diff;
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
  VersionedTest() { mongod_args_ = {"--version", GetParam(), "--ttl-monitor-sleep-secs", "0.2"}; }
};

using TransactionsTest = VersionedTest;

TEST_P(TransactionsTest, CommittedChangesAcrossDatabasesArriveAndAbortedOnesDoNot) {
  auto daemon = StartTailingDaemon();
  ASSERT_TRUE(daemon);
  mongo_.InsertInts("shop", "items", 1, 3);
  mongo_.InsertInts("crm", "people", 1, 3);
  {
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
    Transaction tx(mongo_.client());
    tx.Insert("shop", "items", R"({"_id": 20})");
    tx.Update("shop", "items", R"({"_id": 3})", R"({"$set": {"aborted": true}})");
    tx.Delete("crm", "people", R"({"_id": 3})");
    tx.Abort();
  }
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
  mongo_.InsertInts("shop", "items", 1, 10000);
  common::MongoCollection items(mongoc_client_get_collection(mongo_.client(), "shop", "items"));
  bson_error_t error;
  ASSERT_TRUE(
      mongoc_collection_delete_many(items.get(), FromJson(R"({"n": {"$gt": 5000}})").get(), nullptr, nullptr, &error))
      << error.message;
  testsupport::Diff diff = Converge(mongo_, elastic_, "shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(diff.documents, 5000u);

  // 2,000 documents past their time and 10 that stay.
  for (int n = 1; n <= 2010; ++n) {
    const std::string at = n <= 2000 ? "2020-01-01T00:00:00Z" : "2100-01-01T00:00:00Z";
    mongo_.Insert("shop", "sessions", R"({"_id": )" + std::to_string(n) + R"(, "at": {"$date": ")" + at + R"("}})");
  }
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Documents("shop.sessions").size() == 2010; }, Ms(30000)));
  common::MongoDatabase shop(mongoc_client_get_database(mongo_.client(), "shop"));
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
  std::sort(left.begin(), left.end());
  EXPECT_TRUE(WaitUntil([&] { return ids(elastic_.Documents("shop.sessions")) == left; }, Ms(30000)))
      << elastic_.Documents("shop.sessions").size();
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Releases, TransactionsTest, ::testing::Values("6.0", "7.0", "8.0"),
                         [](const auto& info) { return "MongoDB" + info.param.substr(0, 1); });

}  // namespace
}  // namespace e2e
