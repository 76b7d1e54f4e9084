#include "quorvelle/pipeline/bulk_indexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "common/bson.h"
#include "common/document.h"
#include "tests/bulk_indexer/fake_bulk.h"

namespace {

using namespace std::chrono_literals;
using bulktest::FakeBulk;
using quorvelle::BulkIndexer;
using quorvelle::BulkIndexerSettings;
using quorvelle::ElasticAnswer;
using quorvelle::FailedBatch;
using tailer::MongoTimestamp;

// Long enough that the real timer never ticks during a test; such tests
// drive the timer through TimerTick().
constexpr auto kNeverTicks = std::chrono::hours(24);

BulkIndexerSettings FakeSettings(FakeBulk& fake) {
  BulkIndexerSettings s;
  s.send = fake.Function();
  s.flush_period = kNeverTicks;
  return s;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

size_t Lines(const std::string& body) { return static_cast<size_t>(std::count(body.begin(), body.end(), '\n')); }

std::string DeleteLine(const std::string& id) {
  return R"({"delete":{"_index":"db.c","_type":"c","_id":")" + id + "\"}}\n";
}

void QueueDeletes(BulkIndexer& indexer, int from, int to) {
  for (int i = from; i < to; ++i) indexer.QueueDelete("db.c", "c", std::to_string(i), i);
}

// ---- the bytes of each action ----

struct ActionCase {
  const char* name;
  std::function<void(BulkIndexer&)> queue;
  std::string expected;
};

TEST(BulkIndexerLines, ActionLinesAreExact) {
  common::BsonDoc doc(BCON_NEW("b", BCON_UTF8("x"), "a", BCON_INT32(1)));
  const bson_t* d = doc.get();
  common::Document tree = *common::Document::FromBson(d);
  const std::vector<ActionCase> cases = {
      {"index with id", [&](BulkIndexer& ix) { ix.QueueIndex("db.c", "c", "42", d, 1); },
       "{\"index\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"42\"}}\n{\"a\":1,\"b\":\"x\"}\n"},
      {"index from a document tree", [&](BulkIndexer& ix) { ix.QueueIndex("db.c", "c", "7", tree, 1); },
       "{\"index\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"7\"}}\n{\"a\":1,\"b\":\"x\"}\n"},
      {"index without id leaves _id out", [&](BulkIndexer& ix) { ix.QueueIndex("db.c", "c", "", d, 1); },
       "{\"index\":{\"_index\":\"db.c\",\"_type\":\"c\"}}\n{\"a\":1,\"b\":\"x\"}\n"},
      {"delete with id", [&](BulkIndexer& ix) { ix.QueueDelete("db.c", "c", "42", 1); },
       "{\"delete\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"42\"}}\n"},
      {"delete with empty id keeps _id", [&](BulkIndexer& ix) { ix.QueueDelete("db.c", "c", "", 1); },
       "{\"delete\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"\"}}\n"},
      {"names are escaped", [&](BulkIndexer& ix) { ix.QueueDelete("a\"b", "t<", "x\ny\\", 1); },
       "{\"delete\":{\"_index\":\"a\\\"b\",\"_type\":\"t\\u003c\",\"_id\":\"x\\ny\\\\\"}}\n"},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBulk fake;
    BulkIndexerSettings s = FakeSettings(fake);
    s.max_docs = 1;
    BulkIndexer indexer(s);
    indexer.Start();
    c.queue(indexer);
    ASSERT_TRUE(fake.WaitForRequests(1));
    EXPECT_EQ(fake.Bodies()[0], c.expected);
  }
}

TEST(BulkIndexerLines, UnwritableDocumentQueuesNothing) {
  FakeBulk fake;
  BulkIndexer indexer(FakeSettings(fake));
  indexer.Start();
  common::BsonDoc nan_doc(BCON_NEW("n", BCON_DOUBLE(std::nan(""))));
  EXPECT_TRUE(indexer.QueueIndex("db.c", "c", "1", nan_doc.get(), 1).has_value());
  common::BsonDoc inf_doc(BCON_NEW("x", "{", "i", BCON_DOUBLE(INFINITY), "}"));
  EXPECT_TRUE(indexer.QueueIndex("db.c", "c", "2", inf_doc.get(), 2).has_value());
  common::Document tree;
  tree.Set("d", common::Value::Double(-INFINITY));
  EXPECT_TRUE(indexer.QueueIndex("db.c", "c", "4", tree, 4).has_value());
  indexer.QueueDelete("db.c", "c", "3", 3);
  ASSERT_TRUE(Eventually([&] { return indexer.OpenItemCount() == 1; }));
  indexer.Flush();
  ASSERT_TRUE(fake.WaitForRequests(1));
  EXPECT_EQ(fake.Bodies()[0], DeleteLine("3"));
}

// ---- closing batches ----

TEST(BulkIndexerBatching, HundredthItemClosesTheBatchByDefault) {
  FakeBulk fake;
  BulkIndexer indexer(FakeSettings(fake));
  indexer.Start();
  QueueDeletes(indexer, 0, 99);
  ASSERT_TRUE(Eventually([&] { return indexer.OpenItemCount() == 99; }));
  EXPECT_EQ(fake.Count(), 0u);
  QueueDeletes(indexer, 99, 100);
  ASSERT_TRUE(fake.WaitForRequests(1));
  EXPECT_EQ(Lines(fake.Bodies()[0]), 100u);
  EXPECT_EQ(indexer.OpenItemCount(), 0);
}

TEST(BulkIndexerBatching, ByteLimitClosesOnTheItemThatReachesIt) {
  FakeBulk fake;
  BulkIndexerSettings s = FakeSettings(fake);
  const size_t line = DeleteLine("0").size();
  s.max_bytes = static_cast<int>(2 * line + 1);
  BulkIndexer indexer(s);
  indexer.Start();

  QueueDeletes(indexer, 0, 2);
  ASSERT_TRUE(Eventually([&] { return indexer.OpenItemCount() == 2; }));
  QueueDeletes(indexer, 2, 3);  // 3 lines exceed the limit: closes with all three
  ASSERT_TRUE(fake.WaitForRequests(1));
  EXPECT_EQ(fake.Bodies()[0], DeleteLine("0") + DeleteLine("1") + DeleteLine("2"));

  // An item larger than the limit closes the batch it joins, with the item
  // before it.
  QueueDeletes(indexer, 3, 4);
  common::BsonDoc big(BCON_NEW("s", BCON_UTF8(std::string(4 * line, 'x').c_str())));
  ASSERT_FALSE(indexer.QueueIndex("db.c", "c", "big", big.get(), 9).has_value());
  ASSERT_TRUE(fake.WaitForRequests(2));
  std::string second = fake.Bodies()[1];
  EXPECT_EQ(Lines(second), 3u);
  EXPECT_EQ(second.rfind(DeleteLine("3"), 0), 0u);
  EXPECT_EQ(indexer.OpenItemCount(), 0);
}

// Steps: 'q' queue one item; 'Q' queue a full batch (closes on count);
// 't' one timer tick; 'f' Flush. After each: the open batch's item count and
// the number of requests sent so far.
struct Step {
  char action;
  int open_after;
  size_t requests_after;
};
struct TimerCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(BulkIndexerBatching, TimeFlushFlag) {
  const std::vector<TimerCase> cases = {
      {"small batch goes at the first tick", {{'q', 1, 0}, {'q', 2, 0}, {'q', 3, 0}, {'t', 0, 1}}},
      {"after a count close the second tick sends", {{'Q', 0, 1}, {'q', 1, 1}, {'t', 1, 1}, {'t', 0, 2}}},
      {"an empty tick does not set the flag", {{'Q', 0, 1}, {'t', 0, 1}, {'q', 1, 1}, {'t', 1, 1}, {'t', 0, 2}}},
      {"a time close keeps the flag set", {{'q', 1, 0}, {'t', 0, 1}, {'q', 1, 1}, {'t', 0, 2}}},
      {"flush closes at once and leaves the flag", {{'Q', 0, 1}, {'q', 1, 1}, {'f', 0, 2}, {'q', 1, 2}, {'t', 1, 2}, {'t', 0, 3}}},
      {"flush and tick on an empty batch send nothing", {{'f', 0, 0}, {'t', 0, 0}, {'q', 1, 0}, {'t', 0, 1}}},
  };
  constexpr int kMaxDocs = 5;
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBulk fake;
    BulkIndexerSettings s = FakeSettings(fake);
    s.max_docs = kMaxDocs;
    BulkIndexer indexer(s);
    indexer.Start();
    int next_id = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string("step ") + step.action);
      switch (step.action) {
        case 'q':
          QueueDeletes(indexer, next_id, next_id + 1);
          ++next_id;
          ASSERT_TRUE(Eventually([&] { return indexer.OpenItemCount() == step.open_after; }));
          break;
        case 'Q':
          QueueDeletes(indexer, next_id, next_id + kMaxDocs);
          next_id += kMaxDocs;
          break;
        case 't':
          indexer.TimerTick();
          break;
        case 'f':
          indexer.Flush();
          break;
      }
      ASSERT_TRUE(fake.WaitForRequests(step.requests_after));
      EXPECT_EQ(indexer.OpenItemCount(), step.open_after);
    }
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fake.Count(), c.steps.back().requests_after);
  }
}

TEST(BulkIndexerBatching, TimerThreadSendsSmallBatch) {
  FakeBulk fake;
  BulkIndexerSettings s = FakeSettings(fake);
  s.flush_period = 20ms;
  BulkIndexer indexer(s);
  indexer.Start();
  QueueDeletes(indexer, 0, 3);
  ASSERT_TRUE(fake.WaitForRequests(1));
  EXPECT_EQ(fake.Bodies()[0], DeleteLine("0") + DeleteLine("1") + DeleteLine("2"));
}

TEST(BulkIndexerSettings, ZeroAndNegativeKeepDefaults) {
  struct Case {
    int senders, max_docs, max_bytes;
    std::chrono::milliseconds period;
    int want_senders, want_docs, want_bytes;
    std::chrono::milliseconds want_period;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0ms, 1, 100, 16384, 5000ms},
      {-2, -1, -1, -1000ms, 1, 100, 16384, 5000ms},
      {10, 7, 300, 2000ms, 10, 7, 300, 2000ms},
  };
  for (const Case& c : cases) {
    BulkIndexerSettings s;
    s.senders = c.senders;
    s.max_docs = c.max_docs;
    s.max_bytes = c.max_bytes;
    s.flush_period = c.period;
    BulkIndexer indexer(s);
    EXPECT_EQ(indexer.sender_count(), c.want_senders);
    EXPECT_EQ(indexer.max_docs(), c.want_docs);
    EXPECT_EQ(indexer.max_bytes(), c.want_bytes);
    EXPECT_EQ(indexer.flush_period(), c.want_period);
  }
}

// ---- sending, retry and failure reports ----

TEST(BulkIndexerSending, OneSenderKeepsClosingOrderAndRetryHoldsBack) {
  FakeBulk fake;
  fake.Script({bulktest::TwoItemsFailed()});  // the first attempt fails
  BulkIndexerSettings s = FakeSettings(fake);
  s.senders = 1;
  s.max_docs = 1;
  s.retry_wait = 30ms;
  BulkIndexer indexer(s);
  indexer.Start();
  QueueDeletes(indexer, 0, 10);
  ASSERT_TRUE(fake.WaitForRequests(11));
  std::vector<std::string> bodies = fake.Bodies();
  EXPECT_EQ(bodies[0], DeleteLine("0"));
  EXPECT_EQ(bodies[1], DeleteLine("0"));
  for (int i = 1; i < 10; ++i) EXPECT_EQ(bodies[i + 1], DeleteLine(std::to_string(i)));
  EXPECT_FALSE(indexer.Errors().ReceiveFor(20ms).has_value());
}

struct FailureCase {
  const char* name;
  std::vector<ElasticAnswer> answers;
  std::chrono::milliseconds retry_wait;
  size_t attempts;
  std::optional<std::string> error;
};

TEST(BulkIndexerSending, FailuresRetryOnceThenReportTheWholeBody) {
  const std::string kTwoFailed = "Bulk Insertion Error. Failed item count [2]";
  const std::string kRefused = *bulktest::Refused().error;
  ElasticAnswer unavailable = bulktest::Answered(503, "<html>busy</html>");
  unavailable.error = "Service Unavailable";
  const std::vector<FailureCase> cases = {
      {"errors true twice", {bulktest::TwoItemsFailed(), bulktest::TwoItemsFailed()}, 20ms, 2, kTwoFailed},
      {"errors true then success", {bulktest::TwoItemsFailed(), bulktest::Ok()}, 20ms, 2, std::nullopt},
      {"refused without retry is reported at once", {bulktest::Refused()}, 0ms, 1, kRefused},
      {"refused twice", {bulktest::Refused(), bulktest::Refused()}, 20ms, 2, kRefused},
      {"last attempt's error is reported", {bulktest::Refused(), bulktest::TwoItemsFailed()}, 20ms, 2, kTwoFailed},
      {"HTTP error status", {unavailable}, 0ms, 1, std::string("Service Unavailable")},
      {"an answer that is not JSON is success", {bulktest::Answered(200, "not json")}, 20ms, 1, std::nullopt},
      {"an empty answer is success", {bulktest::Answered(200, "")}, 20ms, 1, std::nullopt},
      {"a JSON array is success", {bulktest::Answered(200, "[{\"errors\":true}]")}, 20ms, 1, std::nullopt},
      {"errors true without items",
       {bulktest::Answered(200, R"({"errors":true})")}, 0ms, 1,
       std::string("Bulk Insertion Error. Failed item count [0]")},
      {"errors false is success",
       {bulktest::Answered(200, R"({"errors":false,"items":[{"delete":{"status":404,"found":false}}]})")},
       20ms, 1, std::nullopt},
      {"errors true counts only items with an error",
       {bulktest::Answered(200, R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"error":{}}}]})")},
       0ms, 1, std::string("Bulk Insertion Error. Failed item count [1]")},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBulk fake;
    fake.Script(c.answers);
    common::Channel<std::pair<std::vector<MongoTimestamp>, bool>> done(4);
    BulkIndexerSettings s = FakeSettings(fake);
    s.max_docs = 3;
    s.retry_wait = c.retry_wait;
    s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool delivered) { done.Send({ts, delivered}); };
    BulkIndexer indexer(s);
    indexer.Start();
    QueueDeletes(indexer, 1, 4);

    std::optional<std::pair<std::vector<MongoTimestamp>, bool>> outcome = done.ReceiveFor(10s);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->first, (std::vector<MongoTimestamp>{1, 2, 3}));
    EXPECT_EQ(outcome->second, !c.error.has_value());
    EXPECT_EQ(fake.Count(), c.attempts);
    std::optional<FailedBatch> failed = indexer.Errors().TryReceive();
    ASSERT_EQ(failed.has_value(), c.error.has_value());
    if (failed) {
      EXPECT_EQ(failed->error, *c.error);
      EXPECT_EQ(failed->body, DeleteLine("1") + DeleteLine("2") + DeleteLine("3"));
    }
  }
}

TEST(BulkIndexerSending, NoConnectionAndNoSenderIsAReportedFailure) {
  BulkIndexerSettings s;
  s.max_docs = 1;
  BulkIndexer indexer(s);
  indexer.Start();
  indexer.QueueDelete("db.c", "c", "1", 1);
  std::optional<FailedBatch> failed = indexer.Errors().ReceiveFor(10s);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->body, DeleteLine("1"));
}

// ---- back-pressure ----

TEST(BulkIndexerBackPressure, FullErrorQueueHoldsTheSenders) {
  FakeBulk fake;
  std::vector<ElasticAnswer> refusals(25, bulktest::Refused());
  fake.Script(refusals);
  BulkIndexerSettings s = FakeSettings(fake);
  s.senders = 2;
  s.max_docs = 1;
  BulkIndexer indexer(s);
  indexer.Start();
  QueueDeletes(indexer, 0, 25);
  // 20 records fill the queue; each sender holds one more record, so 22
  // requests went out and the remaining 3 batches wait.
  ASSERT_TRUE(Eventually([&] { return indexer.Errors().size() == 20 && fake.Count() == 22; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(fake.Count(), 22u);

  std::set<std::string> reported;
  for (int i = 0; i < 25; ++i) {
    std::optional<FailedBatch> failed = indexer.Errors().ReceiveFor(10s);
    ASSERT_TRUE(failed.has_value());
    reported.insert(failed->body);
  }
  EXPECT_EQ(reported.size(), 25u);
  EXPECT_EQ(reported.count(DeleteLine("24")), 1u);
}

TEST(BulkIndexerBackPressure, BusySendersBlockTheCaller) {
  FakeBulk fake;
  fake.Hold();
  BulkIndexerSettings s = FakeSettings(fake);
  s.senders = 1;
  s.max_docs = 1;
  BulkIndexer indexer(s);
  indexer.Start();
  std::atomic<int> queued{0};
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      indexer.QueueDelete("db.c", "c", std::to_string(i), i);
      ++queued;
    }
  });
  // One batch in flight, one in the closed queue, one held by the batcher and
  // 100 on the item queue: the 104th call waits.
  ASSERT_TRUE(Eventually([&] { return queued == 103; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(queued, 103);
  fake.Release();
  producer.join();
  ASSERT_TRUE(fake.WaitForRequests(200));
}

// ---- stop ----

TEST(BulkIndexerStop, DeliversEverythingQueuedBeforeIt) {
  FakeBulk fake;
  BulkIndexerSettings s = FakeSettings(fake);
  s.senders = 3;
  s.max_docs = 40;
  BulkIndexer indexer(s);
  indexer.Start();
  QueueDeletes(indexer, 0, 250);
  indexer.Stop();
  size_t lines = 0;
  for (const std::string& body : fake.Bodies()) lines += Lines(body);
  EXPECT_EQ(lines, 250u);

  // Afterwards actions are dropped without waiting, even far beyond the
  // item queue's capacity, and a second stop returns at once.
  const size_t sent = fake.Count();
  QueueDeletes(indexer, 250, 500);
  common::BsonDoc doc(BCON_NEW("a", BCON_INT32(1)));
  EXPECT_FALSE(indexer.QueueIndex("db.c", "c", "x", doc.get(), 1).has_value());
  indexer.Flush();
  indexer.Stop();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fake.Count(), sent);
}

TEST(BulkIndexerStop, StopBeforeStartLeavesNothingToRun) {
  FakeBulk fake;
  BulkIndexer indexer(FakeSettings(fake));
  indexer.Stop();
  indexer.Start();
  QueueDeletes(indexer, 0, 150);  // dropped, and never blocks on the full queue
  indexer.Flush();
  EXPECT_EQ(fake.Count(), 0u);
}

TEST(BulkIndexerStop, WaitsForTheRetry) {
  FakeBulk fake;
  fake.Script({bulktest::Refused()});
  BulkIndexerSettings s = FakeSettings(fake);
  s.retry_wait = 50ms;
  BulkIndexer indexer(s);
  indexer.Start();
  QueueDeletes(indexer, 0, 1);
  ASSERT_TRUE(Eventually([&] { return indexer.OpenItemCount() == 1; }));
  indexer.Stop();
  EXPECT_EQ(fake.Count(), 2u);
  EXPECT_FALSE(indexer.Errors().TryReceive().has_value());
}

TEST(BulkIndexerStop, GivesUpOnHangingSendsAndReleasesTheCaller) {
  FakeBulk fake;
  fake.Hold();
  BulkIndexerSettings s = FakeSettings(fake);
  s.senders = 1;
  s.max_docs = 1;
  s.stop_wait = 100ms;
  BulkIndexer indexer(s);
  indexer.Start();
  std::atomic<bool> producer_done{false};
  std::thread producer([&] {
    QueueDeletes(indexer, 0, 300);
    producer_done = true;
  });
  ASSERT_TRUE(fake.WaitForRequests(1));
  std::this_thread::sleep_for(20ms);  // lets the producer run into the full queue

  auto started = std::chrono::steady_clock::now();
  indexer.Stop();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 5s);  // the limit is 100 ms; this only catches a hang
  // The caller that was held by back-pressure gets free, and further
  // actions do not wait either.
  EXPECT_TRUE(Eventually([&] { return producer_done.load(); }));
  QueueDeletes(indexer, 300, 450);
  fake.Release();
  producer.join();
}

// ---- many threads ----

TEST(BulkIndexerConcurrency, EveryItemArrivesOnceInOrderWithinItsBatch) {
  FakeBulk fake;
  std::mutex mu;
  std::vector<std::vector<MongoTimestamp>> done_batches;
  BulkIndexerSettings s = FakeSettings(fake);
  s.senders = 4;
  s.max_docs = 7;
  s.max_bytes = 300;
  s.flush_period = 1ms;
  s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool delivered) {
    EXPECT_TRUE(delivered);
    std::lock_guard<std::mutex> lock(mu);
    done_batches.push_back(ts);
  };
  BulkIndexer indexer(s);
  indexer.Start();
  constexpr int kItems = 3000;
  std::atomic<bool> producing{true};
  std::thread flusher([&] {
    while (producing) {
      indexer.Flush();
      std::this_thread::sleep_for(100us);
    }
  });
  QueueDeletes(indexer, 0, kItems);
  producing = false;
  flusher.join();
  indexer.Stop();

  std::vector<int> seen(kItems, 0);
  for (const std::string& body : fake.Bodies()) {
    int previous = -1;
    size_t pos = 0;
    while ((pos = body.find("\"_id\":\"", pos)) != std::string::npos) {
      pos += 7;
      int id = std::stoi(body.substr(pos));
      EXPECT_GT(id, previous);
      previous = id;
      ++seen[id];
    }
  }
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], 1) << "id " << i;

  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(done_batches.size(), fake.Count());
  size_t timestamps = 0;
  for (const auto& ts : done_batches) {
    EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end()));
    timestamps += ts.size();
  }
  EXPECT_EQ(timestamps, static_cast<size_t>(kItems));
}

}  // namespace
