// The bulk indexer through the real Elasticsearch connection, against
// testbed-elasticsearch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "common/bson.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/pipeline/bulk_indexer.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorvelle::BulkIndexer;
using quorvelle::BulkIndexerSettings;
using quorvelle::ElasticConnection;
using quorvelle::FailedBatch;

class BulkIndexerEsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    es_ = testsupport::Server::StartElasticsearch({}, &error);
    ASSERT_NE(es_, nullptr) << error;
    connection_.Port = std::to_string(es_->port());
    control_.Port = connection_.Port;
  }

  // The requests the stand-in received, without its own control requests.
  json Requests() {
    quorvelle::ElasticAnswer a = control_.Request("GET", "/_testbed/requests");
    EXPECT_FALSE(a.error.has_value()) << *a.error;
    return json::parse(a.body, nullptr, false)["requests"];
  }
  void Control(const std::string& path, const json& body) {
    std::string text = body.dump();
    quorvelle::ElasticAnswer a = control_.Request("POST", path, {}, text);
    ASSERT_FALSE(a.error.has_value()) << path << ": " << *a.error;
  }
  bool DocumentExists(const std::string& path) {
    control_.Request("POST", "/_refresh");
    return !control_.Request("GET", path).error.has_value();
  }

  BulkIndexerSettings Settings() {
    BulkIndexerSettings s;
    s.connection = &connection_;
    s.senders = 2;
    s.flush_period = std::chrono::hours(24);
    return s;
  }

  std::unique_ptr<testsupport::Server> es_;
  ElasticConnection connection_;  // the indexer's
  ElasticConnection control_;     // the test's own requests, never gzipped
};

TEST_F(BulkIndexerEsTest, BatchesLandAsSentWithAndWithoutGzip) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    Control("/_testbed/reset", json::object());
    connection_.Gzip = gzip;
    {
      BulkIndexer indexer(Settings());
      indexer.Start();
      common::BsonDoc doc(BCON_NEW("name", BCON_UTF8("a<b"), "n", BCON_INT32(7)));
      for (int i = 0; i < 100; ++i)
        ASSERT_FALSE(indexer.QueueIndex("db.c", "c", std::to_string(i), doc.get(), i).has_value());
      indexer.QueueDelete("db.c", "c", "5", 100);
      indexer.Stop();  // the 100th item closed one batch; stop sends the delete
      EXPECT_FALSE(indexer.Errors().TryReceive().has_value());
    }
    json requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string bodies;
    for (const json& r : requests) {
      EXPECT_EQ(r["method"], "POST");
      EXPECT_EQ(r["path"], "/_bulk?refresh=false");
      EXPECT_EQ(r["headers"].contains("content-encoding"), gzip);
      if (gzip) {
        EXPECT_EQ(r["headers"]["content-encoding"], "gzip");
      }
      bodies += r["body"].get<std::string>();
    }
    EXPECT_EQ(bodies.rfind("{\"index\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"0\"}}\n"
                           "{\"n\":7,\"name\":\"a\\u003cb\"}\n",
                           0),
              0u);
    EXPECT_TRUE(DocumentExists("/db.c/c/99"));
    EXPECT_FALSE(DocumentExists("/db.c/c/5"));
  }
}

TEST_F(BulkIndexerEsTest, ItemErrorsAreRetriedOnceThenReported) {
  Control("/_testbed/faults/bulk_items", {{"fraction", 1}, {"status", 400}, {"requests", 2}});
  BulkIndexerSettings s = Settings();
  s.max_docs = 3;
  s.retry_wait = 50ms;
  BulkIndexer indexer(s);
  indexer.Start();
  for (int i = 0; i < 3; ++i) indexer.QueueDelete("db.c", "c", std::to_string(i), i);
  std::optional<FailedBatch> failed = indexer.Errors().ReceiveFor(10s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error, "Bulk Insertion Error. Failed item count [3]");
  json requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(failed->body, requests[0]["body"]);
  EXPECT_EQ(requests[1]["body"], requests[0]["body"]);
}

TEST_F(BulkIndexerEsTest, RefusedConnectionWithoutRetryIsReportedAtOnce) {
  Control("/_testbed/faults/refuse", {{"seconds", 30}});
  BulkIndexerSettings s = Settings();
  s.max_docs = 1;
  BulkIndexer indexer(s);
  indexer.Start();
  indexer.QueueDelete("db.c", "c", "1", 1);
  std::optional<FailedBatch> failed = indexer.Errors().ReceiveFor(10s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->error.empty());
  EXPECT_EQ(failed->body, "{\"delete\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"1\"}}\n");
}

TEST_F(BulkIndexerEsTest, StopReturnsWhenElasticsearchDoesNotAnswer) {
  Control("/_testbed/faults/delay", {{"ms", 1500}, {"path", "/_bulk"}});
  BulkIndexerSettings s = Settings();
  s.max_docs = 1;
  s.stop_wait = 200ms;
  BulkIndexer indexer(s);
  indexer.Start();
  for (int i = 0; i < 10; ++i) indexer.QueueDelete("db.c", "c", std::to_string(i), i);
  auto started = std::chrono::steady_clock::now();
  indexer.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

}  // namespace
