// What the bulk indexer counts: every settled action under exactly one
// outcome, each request with its bytes and latency, the retries and their
// back-off, and whether Elasticsearch answers.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "common/bson.h"
#include "quorvelle/metrics/metrics.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "tests/bulk_indexer/fake_bulk.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using quorvelle::BulkIndexer;
using quorvelle::BulkIndexerSettings;
using quorvelle::metrics::Metrics;
using quorvelle::metrics::Outcome;

bool Eventually(const std::function<bool()>& condition) {
  return testsupport::WaitUntil(condition, std::chrono::seconds(10), 1ms);
}

// The indexer's settings on the fake, counting into `m`; the timer never
// ticks during a test.
BulkIndexerSettings Settings(bulktest::FakeBulk& fake, Metrics& m) {
  BulkIndexerSettings s;
  s.send = fake.Function();
  s.flush_period = std::chrono::hours(24);
  s.metrics = &m;
  return s;
}

uint64_t Actions(const Metrics& m, Outcome o) { return m.actions[static_cast<size_t>(o)].value(); }

TEST(BulkIndexerMetrics, EachActionIsCountedUnderTheOutcomeThatSettledIt) {
  bulktest::FakeBulk fake;
  // Five items: an index delivered, an index and a delete in conflict, a
  // delete delivered, and an index retried twice (once for no answer at
  // all) before it is refused.
  fake.Script({bulktest::Items({201, 409, 200, 409, 429}), bulktest::Refused(), bulktest::Items({400})});
  Metrics m;
  BulkIndexerSettings s = Settings(fake, m);
  s.max_docs = 5;
  s.retry_wait = 1ms;
  size_t settled = 0;
  std::mutex mu;
  s.batch_done = [&](const std::vector<tailer::MongoTimestamp>& ts, bool) {
    std::lock_guard<std::mutex> lock(mu);
    settled += ts.size();
  };
  BulkIndexer indexer(s);
  indexer.Start();
  common::BsonDoc doc(BCON_NEW("a", BCON_INT32(1)));
  ASSERT_TRUE(indexer.QueueIndex("db.c", "c", "1", doc.get(), 1).ok());
  ASSERT_TRUE(indexer.QueueIndex("db.c", "c", "2", doc.get(), 2).ok());
  indexer.QueueDelete("db.c", "c", "3", 3);
  indexer.QueueDelete("db.c", "c", "4", 4);
  ASSERT_TRUE(indexer.QueueIndex("db.c", "c", "5", doc.get(), 5).ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return settled == 5;
  }));

  EXPECT_EQ(Actions(m, Outcome::kIndexed), 1u);
  EXPECT_EQ(Actions(m, Outcome::kConflict), 2u);
  EXPECT_EQ(Actions(m, Outcome::kDeleted), 1u);
  EXPECT_EQ(Actions(m, Outcome::kRetried), 2u);
  EXPECT_EQ(Actions(m, Outcome::kRefused), 1u);
  EXPECT_EQ(m.bulk_requests.value(), 3u);
  EXPECT_EQ(m.bulk_latency.count(), 3u);
  EXPECT_EQ(m.retries.value(), 2u);
  size_t bytes = 0;
  for (const std::string& body : fake.Bodies()) bytes += body.size();
  EXPECT_EQ(m.bytes_sent.value(), bytes);
  EXPECT_EQ(m.backoff_millis.value(), 0) << "no retry is waiting any more";
  EXPECT_EQ(m.elastic_failing_since.load(), 0) << "the last request was answered";
}

TEST(BulkIndexerMetrics, AnOutageIsMarkedFromItsFirstFailedRequestAndShowsItsBackOff) {
  bulktest::FakeBulk fake;
  fake.Otherwise(bulktest::Status(503, "Service Unavailable"));
  Metrics m;
  BulkIndexerSettings s = Settings(fake, m);
  s.max_docs = 1;
  s.retry_wait = 50ms;
  s.retry_wait_max = 50ms;
  s.stop_wait = 100ms;
  BulkIndexer indexer(s);
  indexer.Start();
  indexer.QueueDelete("db.c", "c", "1", 1);
  ASSERT_TRUE(fake.WaitForRequests(2));
  const int64_t since = m.elastic_failing_since.load();
  EXPECT_NE(since, 0);
  ASSERT_TRUE(fake.WaitForRequests(3));
  EXPECT_EQ(m.elastic_failing_since.load(), since) << "a later failure keeps the outage's start";
  EXPECT_EQ(m.backoff_millis.value(), 50);
  fake.Otherwise(bulktest::Ok());
  ASSERT_TRUE(Eventually([&] { return m.elastic_failing_since.load() == 0; }));
  // The answer marks Elasticsearch reachable before its items are counted.
  EXPECT_TRUE(Eventually([&] { return Actions(m, Outcome::kDeleted) == 1u; }));
}

}  // namespace
