// The bulk indexer through the real Elasticsearch connection, against
// testbed-elasticsearch.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/bson.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quorvelle::BulkIndexer;
using quorvelle::BulkIndexerSettings;
using quorvelle::ElasticConnection;
using quorvelle::FailedBatch;
using tailer::MongoTimestamp;

// Polls every 20 ms. The condition is tried before the deadline is looked at, so it runs at least
// once, and a slow condition can overrun the timeout.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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
    EXPECT_TRUE(a.error.ok()) << a.error.message();
    return json::parse(a.body, nullptr, false)["requests"];
  }
  // A failed ASSERT_TRUE leaves only this helper; the calling test carries on with the failure
  // recorded.
  void Control(const std::string& path, const json& body) {
    std::string text = body.dump();
    quorvelle::ElasticAnswer a = control_.Request("POST", path, {}, text);
    ASSERT_TRUE(a.error.ok()) << path << ": " << a.error.message();
  }
  // Refreshes first, then treats an error from the GET, a missing document included, as absence.
  bool DocumentExists(const std::string& path) {
    control_.Request("POST", "/_refresh");
    return control_.Request("GET", path).error.ok();
  }

  BulkIndexerSettings Settings() {
    BulkIndexerSettings s;
    s.connection = &connection_;
    s.senders = 2;
    // A day-long period keeps the timer from closing batches, so in these tests they close when
    // full or at Stop, and request counts are predictable.
    s.flush_period = std::chrono::hours(24);
    return s;
  }

  // Declared before the connections, so it is destroyed after them.
  std::unique_ptr<testsupport::Server> es_;
  ElasticConnection connection_;  // the indexer's
  ElasticConnection control_;     // the test's own requests, never gzipped
};

TEST_F(BulkIndexerEsTest, BatchesLandAsSentWithAndWithoutGzip) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    // Both passes use the same ids and versions. Without a reset the second pass would also see
    // the first one's requests, and its version 5 of document 5 would lose to the earlier delete
    // at version 100.
    Control("/_testbed/reset", json::object());
    connection_.Gzip = gzip;
    {
      // One sender, so the requests arrive in the order the batches closed.
      BulkIndexerSettings s = Settings();
      s.senders = 1;
      BulkIndexer indexer(s);
      indexer.Start();
      common::BsonDoc doc(BCON_NEW("name", BCON_UTF8("a<b"), "n", BCON_INT32(7)));
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(indexer.QueueIndex("db.c", "c", std::to_string(i), doc.get(), i).ok());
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
    EXPECT_EQ(bodies.rfind("{\"index\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"0\",\"version\":0,"
                           "\"version_type\":\"external_gte\"}}\n{\"n\":7,\"name\":\"a\\u003cb\"}\n",
                           0),
              0u);
    EXPECT_TRUE(DocumentExists("/db.c/c/99"));
    // The delete carries version 100 and outranks the index action, which had version 5.
    EXPECT_FALSE(DocumentExists("/db.c/c/5"));
  }
}

TEST_F(BulkIndexerEsTest, RefusedItemsAreReportedAloneAndRejectedOnesResent) {
  // Every other item of the first request is refused for good, every
  // other one of the second is rejected for now.
  Control("/_testbed/faults/bulk_items", {{"fraction", 0.5}, {"status", 400}, {"requests", 1}});
  BulkIndexerSettings s = Settings();
  s.senders = 1;
  // Four items fill a batch, so each loop of four below produces one request.
  s.max_docs = 4;
  s.retry_wait = 50ms;
  BulkIndexer indexer(s);
  indexer.Start();
  common::BsonDoc doc(BCON_NEW("n", BCON_INT32(1)));
  for (int i = 0; i < 4; ++i) (void)indexer.QueueIndex("db.c", "c", std::to_string(i), doc.get(), 100 + i);
  // Waiting for the report also ensures that the first request has been answered before the next
  // fault is set.
  std::optional<FailedBatch> failed = indexer.Errors().ReceiveFor(10s);
  ASSERT_TRUE(failed.has_value());
  // Half of four items fail, the second and fourth, so the body below holds ids 1 and 3 with
  // versions 101 and 103.
  EXPECT_EQ(failed->error.message(), "Bulk Insertion Error. Failed item count [2]");
  EXPECT_EQ(
      failed->body,
      "{\"index\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"1\",\"version\":101,\"version_type\":\"external_gte\"}}\n"
      "{\"n\":1}\n"
      "{\"index\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"3\",\"version\":103,\"version_type\":\"external_gte\"}}\n"
      "{\"n\":1}\n");

  // Status 429 means "too many requests", a temporary refusal, so these items are reported like
  // the others but also sent again.
  Control("/_testbed/faults/bulk_items", {{"fraction", 0.5}, {"status", 429}, {"requests", 1}});
  for (int i = 4; i < 8; ++i) (void)indexer.QueueIndex("db.c", "c", std::to_string(i), doc.get(), 100 + i);
  failed = indexer.Errors().ReceiveFor(10s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error.message(), "Bulk Insertion Error. Failed item count [2]");
  // The resend must be finished when Stop returns, or the request count and the documents checked
  // below would fall short.
  indexer.Stop();
  EXPECT_FALSE(indexer.Errors().TryReceive().has_value());
  json requests = Requests();
  // Items 0 to 3, items 4 to 7, and the resend. Retrying the items refused with 400 would add a
  // fourth.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["body"], failed->body);  // the rejected items alone
  for (int i : {0, 2, 4, 5, 6, 7}) EXPECT_TRUE(DocumentExists("/db.c/c/" + std::to_string(i))) << i;
  for (int i : {1, 3}) EXPECT_FALSE(DocumentExists("/db.c/c/" + std::to_string(i))) << i;
}

// The last argument of each queue call is the version, and the highest one must win whatever order
// the two senders deliver in: 20 for "a", and the delete at 30 for "b".
TEST_F(BulkIndexerEsTest, AnOlderActionNeverOverwritesALaterOne) {
  std::vector<std::pair<std::vector<MongoTimestamp>, bool>> settled;
  std::mutex mu;
  BulkIndexerSettings s = Settings();
  s.max_docs = 1;
  // The lock lets both senders report finished batches at the same time.
  s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool delivered) {
    std::lock_guard<std::mutex> lock(mu);
    settled.push_back({ts, delivered});
  };
  BulkIndexer indexer(s);
  indexer.Start();
  common::BsonDoc newer(BCON_NEW("n", BCON_INT32(2)));
  common::BsonDoc older(BCON_NEW("n", BCON_INT32(1)));
  // Arriving in the wrong order, as after a retry on another sender.
  (void)indexer.QueueIndex("db.c", "c", "a", newer.get(), 20);
  (void)indexer.QueueIndex("db.c", "c", "a", older.get(), 10);
  indexer.QueueDelete("db.c", "c", "a", 5);
  indexer.QueueDelete("db.c", "c", "b", 30);
  (void)indexer.QueueIndex("db.c", "c", "b", older.get(), 25);  // the delete's tombstone keeps it out
  indexer.Stop();
  // An action turned away for its older version is not an error: nothing is reported, and below
  // its batch still counts as delivered.
  EXPECT_FALSE(indexer.Errors().TryReceive().has_value());
  json a = json::parse(control_.Request("GET", "/db.c/c/a").body, nullptr, false);
  EXPECT_EQ(a["_source"], json({{"n", 2}}));
  EXPECT_EQ(a["_version"], 20);
  EXPECT_FALSE(DocumentExists("/db.c/c/b"));
  std::lock_guard<std::mutex> lock(mu);
  // Five actions with one item per batch make five batches, each settled once.
  ASSERT_EQ(settled.size(), 5u);
  for (const auto& [ts, delivered] : settled) EXPECT_TRUE(delivered) << ts[0];
}

TEST_F(BulkIndexerEsTest, ABatchRefusedByADownNodeIsReportedOnceAndDeliveredLater) {
  // Connections are refused for 1500 ms while retries come 100 ms apart, so the outage outlasts
  // the first attempts and then ends by itself.
  Control("/_testbed/faults/refuse", {{"ms", 1500}});
  BulkIndexerSettings s = Settings();
  s.max_docs = 1;
  s.retry_wait = 100ms;
  BulkIndexer indexer(s);
  indexer.Start();
  indexer.QueueDelete("db.c", "c", "1", 1);
  common::BsonDoc doc(BCON_NEW("n", BCON_INT32(1)));
  (void)indexer.QueueIndex("db.c", "c", "2", doc.get(), 2);
  std::optional<FailedBatch> failed = indexer.Errors().ReceiveFor(10s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->error.message().empty());
  // Two senders race, so either batch may be reported first: the delete is compared in full, the
  // index action by its id.
  EXPECT_TRUE(failed->body ==
                  "{\"delete\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"1\",\"version\":1,"
                  "\"version_type\":\"external_gte\"}}\n" ||
              failed->body.find("\"_id\":\"2\"") != std::string::npos)
      << failed->body;
  // The 20 s limit leaves ample room for the outage and the retries after it.
  EXPECT_TRUE(Eventually([&] { return DocumentExists("/db.c/c/2"); }, 20s));
}

TEST_F(BulkIndexerEsTest, StopReturnsWhenElasticsearchDoesNotAnswer) {
  // Only bulk requests are delayed. Ten single-item batches shared by two senders, one request at
  // a time each, would need about 5 x 1.5 s = 7.5 s to drain.
  Control("/_testbed/faults/delay", {{"ms", 1500}, {"path", "/_bulk"}});
  BulkIndexerSettings s = Settings();
  s.max_docs = 1;
  s.stop_wait = 200ms;
  BulkIndexer indexer(s);
  indexer.Start();
  for (int i = 0; i < 10; ++i) indexer.QueueDelete("db.c", "c", std::to_string(i), i);
  // The clock starts after queueing, so only the time spent in Stop is measured.
  auto started = std::chrono::steady_clock::now();
  indexer.Stop();
  // The limit is the delay of one answer, well above the 200 ms stop_wait, so a Stop that drained
  // the whole queue would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

}  // namespace
