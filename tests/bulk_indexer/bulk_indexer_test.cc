#include "quorvelle/pipeline/bulk/bulk_indexer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "common/bson.h"
#include "common/document.h"
#include "common/log.h"
#include "quorvelle/pipeline/bulk/delivery_tracker.h"
#include "tests/bulk_indexer/fake_bulk.h"

namespace {

using namespace std::chrono_literals;
using bulktest::FakeBulk;
using quorvelle::BulkIndexer;
using quorvelle::BulkIndexerSettings;
using quorvelle::ElasticAnswer;
using quorvelle::FailedBatch;
using quorvelle::RefusedAction;
using tailer::MongoTimestamp;

// Long enough that the real timer never ticks during a test; such tests
// drive the timer through TimerTick().
constexpr auto kNeverTicks = std::chrono::hours(24);

// With the period at a day, a batch closes only by count, by bytes or by an explicit call, so a
// test can foretell the requests exactly.
BulkIndexerSettings FakeSettings(FakeBulk& fake) {
  BulkIndexerSettings s;
  s.send = fake.Function();
  s.flush_period = kNeverTicks;
  return s;
}

// Polls on the calling thread with 1 ms pauses. The condition is tried before the deadline is
// looked at, so one that already holds returns without sleeping. It may run many times and may
// have side effects, which the last test of the file relies on.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts line feeds, not actions: a delete takes one line, an index action two, for the action and
// its document.
size_t Lines(const std::string& body) { return static_cast<size_t>(std::count(body.begin(), body.end(), '\n')); }

// The delete line QueueDeletes writes: the id's number is its timestamp.
std::string DeleteLine(const std::string& id) {
  // The id goes in twice, once quoted as _id and once bare as the version, so it has to be a plain
  // decimal number: "3" gives "_id":"3","version":3.
  return R"({"delete":{"_index":"db.c","_type":"c","_id":")" + id + R"(","version":)" + id +
         R"(,"version_type":"external_gte"}})" + "\n";
}

// The ids of a bulk body, in order.
std::vector<int> Ids(const std::string& body) {
  std::vector<int> ids;
  size_t pos = 0;
  while ((pos = body.find("\"_id\":\"", pos)) != std::string::npos) {
    // Skips the 7 characters of the search text, which leaves pos at the first digit; stoi then
    // stops at the closing quote. An id that does not start with a number would make it throw.
    pos += 7;
    ids.push_back(std::stoi(body.substr(pos)));
  }
  return ids;
}

void QueueDeletes(BulkIndexer& indexer, int from, int to) {
  // The range is half open: 0 to 99 queues 99 items. The last argument, db.C, differs from the
  // index name only in case, so a refusal record that took the index name for its namespace would
  // be noticed.
  for (int i = from; i < to; ++i) indexer.QueueDelete("db.c", "c", std::to_string(i), i, "db.C");
}

// ---- the bytes of each action ----

struct ActionCase {
  const char* name;
  // Queues a single action; the indexer it runs against closes its batch at one item, so expected
  // is the whole request body.
  std::function<void(BulkIndexer&)> queue;
  std::string expected;
  bool typeless = false;
};

TEST(BulkIndexerLines, ActionLinesAreExact) {
  // The keys are given as b, a while the expected lines have a before b, so the table also pins
  // down the order in which keys are written.
  common::BsonDoc doc(BCON_NEW("b", BCON_UTF8("x"), "a", BCON_INT32(1)));
  const bson_t* d = doc.get();
  // The same document as a tree, so that both QueueIndex overloads are held to the same bytes.
  common::Document tree = *common::Document::FromBson(d);
  const std::vector<ActionCase> cases = {
      {"index with id", [&](BulkIndexer& ix) { (void)ix.QueueIndex("db.c", "c", "42", d, 7000000000123); },
       R"({"index":{"_index":"db.c","_type":"c","_id":"42","version":7000000000123,"version_type":"external_gte"}})"
       "\n{\"a\":1,\"b\":\"x\"}\n"},
      {"index from a document tree", [&](BulkIndexer& ix) { (void)ix.QueueIndex("db.c", "c", "7", tree, 1); },
       R"({"index":{"_index":"db.c","_type":"c","_id":"7","version":1,"version_type":"external_gte"}})"
       "\n{\"a\":1,\"b\":\"x\"}\n"},
      {"index without id leaves _id and version out",
       [&](BulkIndexer& ix) { (void)ix.QueueIndex("db.c", "c", "", d, 1); },
       "{\"index\":{\"_index\":\"db.c\",\"_type\":\"c\"}}\n{\"a\":1,\"b\":\"x\"}\n"},
      {"delete with id", [&](BulkIndexer& ix) { ix.QueueDelete("db.c", "c", "42", 0); },
       R"({"delete":{"_index":"db.c","_type":"c","_id":"42","version":0,"version_type":"external_gte"}})"
       "\n"},
      {"delete with empty id keeps _id, without version", [&](BulkIndexer& ix) { ix.QueueDelete("db.c", "c", "", 1); },
       "{\"delete\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"\"}}\n"},
      {"a timestamp Elasticsearch cannot take as a version is left out",
       [&](BulkIndexer& ix) { ix.QueueDelete("db.c", "c", "42", -5); },
       "{\"delete\":{\"_index\":\"db.c\",\"_type\":\"c\",\"_id\":\"42\"}}\n"},
      {"names are escaped", [&](BulkIndexer& ix) { ix.QueueDelete("a\"b", "t<", "x\ny\\", 1); },
       R"({"delete":{"_index":"a\"b","_type":"t\u003c","_id":"x\ny\\","version":1,"version_type":"external_gte"}})"
       "\n"},
      {"typeless: an index line names no type", [&](BulkIndexer& ix) { (void)ix.QueueIndex("db.c", "c", "42", d, 3); },
       R"({"index":{"_index":"db.c","_id":"42","version":3,"version_type":"external_gte"}})"
       "\n{\"a\":1,\"b\":\"x\"}\n",
       true},
      {"typeless: nor a delete line", [&](BulkIndexer& ix) { ix.QueueDelete("db.c", "c", "42", 3); },
       R"({"delete":{"_index":"db.c","_id":"42","version":3,"version_type":"external_gte"}})"
       "\n",
       true},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBulk fake;
    BulkIndexerSettings s = FakeSettings(fake);
    // A limit of one item sends each action at once, without a tick or a flush.
    s.max_docs = 1;
    s.typeless = c.typeless;
    BulkIndexer indexer(s);
    indexer.Start();
    c.queue(indexer);
    ASSERT_TRUE(fake.WaitForRequests(1));
    EXPECT_EQ(fake.Bodies()[0], c.expected);
  }
}

// One action written into again and again keeps the opening of its line
// from one index action to the next: a change of index or of type alone,
// a delete between, or a return to an earlier index must each still name
// the index and type of the action being written.
TEST(BulkIndexerLines, ActionsWrittenIntoOneActionNameTheirOwnIndexAndType) {
  common::BsonDoc doc(BCON_NEW("a", BCON_INT32(1)));
  struct Written {
    bool is_delete;
    const char* index;
    const char* type;
    std::string expected;
  };
  auto line = [](const char* action, const char* head) {
    return std::string("{\"") + action + "\":{" + head + R"(,"_id":"9","version":1,"version_type":"external_gte"}})" +
           "\n" + (action[0] == 'i' ? "{\"a\":1}\n" : "");
  };
  const Written sequence[] = {
      {false, "i1", "t1", line("index", R"("_index":"i1","_type":"t1")")},
      {false, "i1", "t1", line("index", R"("_index":"i1","_type":"t1")")},
      {false, "i2", "t1", line("index", R"("_index":"i2","_type":"t1")")},
      {false, "i2", "t2", line("index", R"("_index":"i2","_type":"t2")")},
      {true, "i3", "t3", line("delete", R"("_index":"i3","_type":"t3")")},
      {false, "i2", "t2", line("index", R"("_index":"i2","_type":"t2")")},
      {false, "i1", "t1", line("index", R"("_index":"i1","_type":"t1")")},
      {false, "", "", line("index", R"("_index":"","_type":"")")},
  };
  FakeBulk fake;
  BulkIndexer indexer(FakeSettings(fake));
  BulkIndexer::PreparedAction action;
  for (const Written& w : sequence) {
    SCOPED_TRACE(std::string(w.index) + "/" + w.type);
    if (w.is_delete) {
      indexer.PrepareDelete(w.index, w.type, "9", 1, "db.c", &action);
    } else {
      ASSERT_TRUE(indexer.PrepareIndex(w.index, w.type, "9", doc.get(), 1, "db.c", &action).ok());
    }
    EXPECT_EQ(action.bytes, w.expected);
  }
}

// JSON has no form for NaN or the infinities, so QueueIndex has to fail and leave nothing behind.
// The valid delete queued afterwards shows this: its line must be the only one in the body,
// without even the action line of a document that failed.
TEST(BulkIndexerLines, UnwritableDocumentQueuesNothing) {
  FakeBulk fake;
  BulkIndexer indexer(FakeSettings(fake));
  indexer.Start();
  common::BsonDoc nan_doc(BCON_NEW("n", BCON_DOUBLE(std::nan(""))));
  EXPECT_FALSE(indexer.QueueIndex("db.c", "c", "1", nan_doc.get(), 1).ok());
  // Puts the bad value one level down, so a check of the top-level fields alone would miss it.
  common::BsonDoc inf_doc(BCON_NEW("x", "{", "i", BCON_DOUBLE(INFINITY), "}"));
  EXPECT_FALSE(indexer.QueueIndex("db.c", "c", "2", inf_doc.get(), 2).ok());
  common::Document tree;
  tree.Set("d", common::Value::Double(-INFINITY));
  EXPECT_FALSE(indexer.QueueIndex("db.c", "c", "4", tree, 4).ok());
  indexer.QueueDelete("db.c", "c", "3", 3);
  // The delete reaches the open batch some time after QueueDelete returns. Flush acts on what is
  // open at that moment, so without this wait it could find an empty batch and send nothing.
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
  // Waiting for all 99 to arrive gives the next check its meaning: no request has gone out
  // although the batch is one item short of full.
  ASSERT_TRUE(Eventually([&] { return indexer.OpenItemCount() == 99; }));
  EXPECT_EQ(fake.Count(), 0u);
  QueueDeletes(indexer, 99, 100);
  ASSERT_TRUE(fake.WaitForRequests(1));
  EXPECT_EQ(Lines(fake.Bodies()[0]), 100u);
  // The closing item belongs to the batch it closes, so nothing is left over for the next one.
  EXPECT_EQ(indexer.OpenItemCount(), 0);
}

TEST(BulkIndexerBatching, ByteLimitClosesOnTheItemThatReachesIt) {
  FakeBulk fake;
  BulkIndexerSettings s = FakeSettings(fake);
  const size_t line = DeleteLine("0").size();
  // A one-digit delete line is 93 bytes, which makes the limit 187. Two lines take 186 and stay
  // open; the third brings the batch to 279 and closes it.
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
  // The text alone is four delete lines long, 372 bytes against a limit of 187, so this document
  // exceeds the limit whatever else is in the batch.
  common::BsonDoc big(BCON_NEW("s", BCON_UTF8(std::string(4 * line, 'x').c_str())));
  ASSERT_TRUE(indexer.QueueIndex("db.c", "c", "big", big.get(), 9).ok());
  ASSERT_TRUE(fake.WaitForRequests(2));
  std::string second = fake.Bodies()[1];
  // One line for the delete and two for the index action: the large item neither went out alone
  // nor was dropped.
  EXPECT_EQ(Lines(second), 3u);
  // rfind from position 0 can match only at the very start, so this tests that the body begins
  // with the earlier delete.
  EXPECT_EQ(second.rfind(DeleteLine("3"), 0), 0u);
  EXPECT_EQ(indexer.OpenItemCount(), 0);
}

// Deletes [from, to) prepared as QueueDeletes would queue them, with an
// action that is not present after each third.
std::vector<BulkIndexer::PreparedAction> PreparedDeletes(const BulkIndexer& indexer, int from, int to) {
  std::vector<BulkIndexer::PreparedAction> actions;
  for (int i = from; i < to; ++i) {
    indexer.PrepareDelete("db.c", "c", std::to_string(i), i, "db.C", &actions.emplace_back());
    if (i % 3 == 2) actions.emplace_back();
  }
  return actions;
}

struct BodiesCase {
  const char* name;
  int max_docs;
  size_t max_bytes_lines;  // the byte limit, in delete lines plus one byte
  std::vector<std::vector<int>> bodies;
};

TEST(BulkIndexerBatching, QueuedBodiesCloseAtEitherLimitInOrderWithoutTheOpenBatch) {
  const BodiesCase cases[] = {
      {"by count", 3, 100, {{0, 1, 2}, {3, 4, 5}, {6}}},
      // The action that reaches the byte limit closes its body.
      {"by bytes", 100, 2, {{0, 1, 2}, {3, 4, 5}, {6}}},
      {"under both", 100, 100, {{0, 1, 2, 3, 4, 5, 6}}},
  };
  for (const BodiesCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBulk fake;
    std::vector<MongoTimestamp> announced;
    BulkIndexerSettings s = FakeSettings(fake);
    s.max_docs = c.max_docs;
    s.max_bytes = static_cast<int>(c.max_bytes_lines * DeleteLine("0").size() + 1);
    s.action_queued = [&](MongoTimestamp ts) { announced.push_back(ts); };
    BulkIndexer indexer(s);
    indexer.Start();
    std::vector<BulkIndexer::PreparedAction> actions = PreparedDeletes(indexer, 0, 7);
    indexer.QueueBodies(actions);
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(indexer.OpenItemCount(), 0);
    ASSERT_TRUE(fake.WaitForRequests(c.bodies.size()));
    std::vector<std::vector<int>> bodies;
    for (const std::string& body : fake.Bodies()) bodies.push_back(Ids(body));
    // One sender takes them in the order they were closed.
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_EQ(announced, (std::vector<MongoTimestamp>{0, 1, 2, 3, 4, 5, 6}));

    // After stop they are announced and discarded.
    indexer.Stop();
    actions = PreparedDeletes(indexer, 7, 9);
    indexer.QueueBodies(actions);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fake.Count(), c.bodies.size());
    EXPECT_EQ(announced.size(), 9u);
  }
}

// Runs appended on the caller's thread join the open batch one after the
// other, close it on the action that reaches either limit, and leave what
// is left open; nothing is announced (the caller counted them), each action
// is left empty with its room, and after stop they are discarded.
TEST(BulkIndexerBatching, AppendedRunsJoinTheOpenBatchAndCloseAtEitherLimitInOrder) {
  struct Case {
    const char* name;
    int max_docs;
    size_t max_bytes_lines;
    std::vector<std::vector<int>> closed;
    int left_open;
  } cases[] = {
      {"by count", 3, 100, {{0, 1, 2}, {3, 4, 5}}, 1},
      {"by bytes", 100, 2, {{0, 1, 2}, {3, 4, 5}}, 1},
      {"under both", 100, 100, {}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBulk fake;
    int announced = 0;
    BulkIndexerSettings s = FakeSettings(fake);
    s.max_docs = c.max_docs;
    s.max_bytes = static_cast<int>(c.max_bytes_lines * DeleteLine("0").size() + 1);
    s.action_queued = [&](MongoTimestamp) { ++announced; };
    BulkIndexer indexer(s);
    indexer.Start();
    auto append = [&](int from, int to) {
      std::vector<BulkIndexer::PreparedAction> actions = PreparedDeletes(indexer, from, to);
      std::vector<BulkIndexer::PreparedAction*> run;
      for (BulkIndexer::PreparedAction& action : actions) run.push_back(&action);
      indexer.AppendPrepared(run);
      for (const BulkIndexer::PreparedAction& action : actions) {
        EXPECT_FALSE(action.present);
        EXPECT_TRUE(action.bytes.empty());
      }
      EXPECT_GT(actions.front().bytes.capacity(), 0u);
    };
    append(0, 4);
    append(4, 7);
    ASSERT_TRUE(fake.WaitForRequests(c.closed.size()));
    std::this_thread::sleep_for(5ms);
    std::vector<std::vector<int>> bodies;
    for (const std::string& body : fake.Bodies()) bodies.push_back(Ids(body));
    EXPECT_EQ(bodies, c.closed);
    EXPECT_EQ(indexer.OpenItemCount(), c.left_open);
    EXPECT_EQ(announced, 0);

    // The stop sends what is open; later runs are discarded.
    indexer.Stop();
    ASSERT_EQ(fake.Count(), c.closed.size() + 1);
    EXPECT_EQ(Ids(fake.Bodies().back()).size(), static_cast<size_t>(c.left_open));
    append(7, 9);
    EXPECT_EQ(indexer.OpenItemCount(), 0);
  }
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

TEST(BulkIndexerBatching, TimerCloses) {
  const std::vector<TimerCase> cases = {
      {"small batch goes at the first tick", {{'q', 1, 0}, {'q', 2, 0}, {'q', 3, 0}, {'t', 0, 1}}},
      {"right after a count close a tick sends", {{'Q', 0, 1}, {'q', 1, 1}, {'t', 0, 2}}},
      {"a time close and the next batch", {{'q', 1, 0}, {'t', 0, 1}, {'q', 1, 1}, {'t', 0, 2}}},
      {"flush closes at once", {{'Q', 0, 1}, {'q', 1, 1}, {'f', 0, 2}, {'q', 1, 2}, {'t', 0, 3}}},
      {"flush and tick on an empty batch send nothing", {{'f', 0, 0}, {'t', 0, 0}, {'q', 1, 0}, {'t', 0, 1}}},
  };
  // Larger than the longest run of single items in the table, which is three, so that only a 'Q'
  // step closes a batch by count.
  constexpr int kMaxDocs = 5;
  for (const TimerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBulk fake;
    BulkIndexerSettings s = FakeSettings(fake);
    s.max_docs = kMaxDocs;
    BulkIndexer indexer(s);
    indexer.Start();
    // Runs on across the steps of a case, so no id is used twice within it.
    int next_id = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string("step ") + step.action);
      switch (step.action) {
        case 'q':
          QueueDeletes(indexer, next_id, next_id + 1);
          ++next_id;
          // A tick or a flush in the next step must find this item in the batch already. 'Q' needs
          // no wait of its own, as the request it causes is waited for below.
          ASSERT_TRUE(Eventually([&] { return indexer.OpenItemCount() == step.open_after; }));
          break;
        case 'Q':
          QueueDeletes(indexer, next_id, next_id + kMaxDocs);
          next_id += kMaxDocs;
          break;
        case 't': indexer.TimerTick(); break;
        case 'f': indexer.Flush(); break;
      }
      ASSERT_TRUE(fake.WaitForRequests(step.requests_after));
      EXPECT_EQ(indexer.OpenItemCount(), step.open_after);
    }
    // Leaves a surplus request time to show up; the count must still be that of the last step. In
    // the second case, for example, 'Q' makes the first request, the tick sends the single item as
    // the second, and a third would be an error.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(fake.Count(), c.steps.back().requests_after);
  }
}

TEST(BulkIndexerBatching, FlushQueuedClosesAfterEverythingQueuedBeforeIt) {
  FakeBulk fake;
  // Holding starts before the indexer does, so the very first request is caught and the single
  // sender stays busy until Release.
  fake.Hold();
  BulkIndexerSettings s = FakeSettings(fake);
  s.senders = 1;
  // Well above the 30 items of the second batch, so a count close cannot be what ends it.
  s.max_docs = 50;
  BulkIndexer indexer(s);
  indexer.Start();
  // The first 50 close a batch and hold the sender; the next 30 wait in
  // the item queue behind it, the flush request after them.
  QueueDeletes(indexer, 0, 50);
  ASSERT_TRUE(fake.WaitForRequests(1));
  QueueDeletes(indexer, 50, 80);
  // Takes a place in the item queue like an action does. Items 50 to 79 are ahead of it and 80 to
  // 84 behind, and that is where the cut between the batches has to fall.
  indexer.FlushQueued();
  QueueDeletes(indexer, 80, 85);
  fake.Release();
  ASSERT_TRUE(fake.WaitForRequests(2));
  EXPECT_EQ(Ids(fake.Bodies()[1]).size(), 30u);
  // Together with the count of 30 this fixes the batch as 50 to 79: no later item slipped in
  // before the flush request.
  EXPECT_EQ(Ids(fake.Bodies()[1]).back(), 79);
  // The five later items open a new batch and stay there, since neither a limit nor the timer
  // closes it.
  ASSERT_TRUE(Eventually([&] { return indexer.OpenItemCount() == 5; }));
}

// An item waits one period from when it opened its batch, also when a
// count close came just before it: a timer on a fixed beat that skipped the
// beat after such a close held it nearly two periods.
TEST(BulkIndexerBatching, AnItemWaitsOnePeriodAfterACountClose) {
  constexpr auto kPeriod = 1000ms;
  FakeBulk fake;
  BulkIndexerSettings s = FakeSettings(fake);
  s.flush_period = kPeriod;
  s.max_docs = 5;
  BulkIndexer indexer(s);
  indexer.Start();
  // Past the timer's first period since start, so that any beat it kept
  // from there falls mid-way through the item's wait.
  std::this_thread::sleep_for(kPeriod / 4);
  QueueDeletes(indexer, 0, 5);
  ASSERT_TRUE(fake.WaitForRequests(1));
  // Taken before the item is queued, so the measured wait can only be longer than the time the
  // item spent in its batch, never shorter.
  const auto queued = std::chrono::steady_clock::now();
  QueueDeletes(indexer, 5, 6);
  ASSERT_TRUE(fake.WaitForRequests(2));
  const auto waited = std::chrono::steady_clock::now() - queued;
  // The bounds rule out a timer that counts from the start. The item is queued at about 250 ms: a
  // beat at 1000 ms would send it after 750 ms, below the 950 ms asked for here, and if that beat
  // were skipped, the one at 2000 ms would send it after 1750 ms, above the 1400 ms limit.
  EXPECT_GE(waited, kPeriod - 50ms);
  EXPECT_LT(waited, kPeriod * 7 / 5);
}

// The one batching test in which the indexer's own timer closes a batch with no count close before
// it. All three deletes have to be queued within one 20 ms period to share a body.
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

// Zero and negative values both give way to the defaults: 1 sender, 100 items, 16384 bytes and
// 5000 ms. The last row checks that positive values are kept as given. The indexer is never
// started, since the getters answer without it.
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

// What the error log receives while it lives.
class ErrorLogCapture {
 public:
  // Unlinking straight after mkstemp leaves the file reachable through fd_ alone, so it vanishes
  // on close even when a test ends early. The name has to be a writable array because mkstemp
  // fills in the X's. The error log is one shared object, so two captures must not be alive at
  // once.
  ErrorLogCapture() {
    char name[] = "/tmp/bulk-indexer-errlog-XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    common::errorLog.SetFd(fd_);
  }
  ~ErrorLogCapture() {
    // Goes back to standard error before the close, as the log would otherwise hold a closed
    // descriptor.
    common::errorLog.SetFd(2);
    close(fd_);
  }
  std::vector<std::string> Lines() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    // pread takes its own offset and leaves that of the descriptor alone. The log writes through
    // the same descriptor, so a plain read would move the place where its next line goes.
    for (off_t at = 0; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<size_t>(n));
    std::vector<std::string> lines;
    // Only text ended by a line feed counts as a line; a last piece without one is left out.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

 private:
  int fd_ = -1;
};

// Settled timestamps, as batch_done reports them.
struct Settled {
  // batch_done runs on sender threads while the test polls Count, so both lists are reached under
  // this lock. The table test below also takes it for its refusal records.
  std::mutex mu;
  // Both keep the order in which timestamps were settled, which can differ from the order of
  // queueing when items are resent.
  std::vector<MongoTimestamp> delivered, refused;
  void Record(const std::vector<MongoTimestamp>& ts, bool ok) {
    std::lock_guard<std::mutex> lock(mu);
    auto& into = ok ? delivered : refused;
    into.insert(into.end(), ts.begin(), ts.end());
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return delivered.size() + refused.size();
  }
};

// With one item per batch and a single sender, the request order is the closing order. The first
// answer is a 503, so batch 0 has to go out again before batch 1 may follow.
TEST(BulkIndexerSending, OneSenderKeepsClosingOrderAndRetryHoldsBack) {
  FakeBulk fake;
  fake.Script({bulktest::Status(503, "Service Unavailable")});
  BulkIndexerSettings s = FakeSettings(fake);
  s.senders = 1;
  s.max_docs = 1;
  s.retry_wait = 30ms;
  BulkIndexer indexer(s);
  indexer.Start();
  QueueDeletes(indexer, 0, 10);
  // Ten batches and one resend. Bodies 0 and 1 are both delete 0, so from there on delete i is
  // found at i + 1.
  ASSERT_TRUE(fake.WaitForRequests(11));
  std::vector<std::string> bodies = fake.Bodies();
  EXPECT_EQ(bodies[0], DeleteLine("0"));
  EXPECT_EQ(bodies[1], DeleteLine("0"));
  for (int i = 1; i < 10; ++i) EXPECT_EQ(bodies[i + 1], DeleteLine(std::to_string(i)));
  std::optional<FailedBatch> failed = indexer.Errors().TryReceive();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error.message(), "Service Unavailable");
  // One failed attempt gives one record, and the resend that succeeded adds none.
  EXPECT_FALSE(indexer.Errors().TryReceive().has_value());
}

// A record expected on Errors(): its message and the ids in the body it carries, which may be only
// part of the request.
struct Report {
  std::string error;
  std::vector<int> ids;
};

struct JudgementCase {
  const char* name;
  // Played in order, one for each request. Requests past the end of the list are accepted, so a
  // case can leave out its closing successes: four error answers with five requests means the
  // fifth went through.
  std::vector<ElasticAnswer> answers;
  std::vector<std::vector<int>> requests;  // ids of each request sent
  std::vector<Report> reports;
  // In the order of settling, not of ids. When item 2 alone is resent, delivered reads 1, 3, 2.
  std::vector<MongoTimestamp> delivered, refused;
  // Lines on the error log; by default one per attempt that failed again
  // after the report.
  std::optional<size_t> log_lines = std::nullopt;
  // The error of each refused item's record, in the order of `refused`;
  // unchecked when empty.
  std::vector<std::string> record_errors = {};
};

// The number covers all failed items of one answer, whether they will be resent or are refused:
// 201, 429, 400 gives 2. A 409 is not counted, and an answer whose items cannot be matched gives
// 0.
std::string ItemCount(int n) { return "Bulk Insertion Error. Failed item count [" + std::to_string(n) + "]"; }

TEST(BulkIndexerSending, AnswersDecideWhatIsRetriedRefusedOrDelivered) {
  using bulktest::Items;
  using bulktest::Status;
  const std::string kRefused = bulktest::Refused().error.message();
  const std::vector<int> all{1, 2, 3};
  const std::vector<JudgementCase> cases = {
      {"acknowledged", {bulktest::Ok()}, {all}, {}, {1, 2, 3}, {}},
      {"no answer is retried until it succeeds",
       {bulktest::Refused(), bulktest::Refused(), bulktest::Ok()},
       {all, all, all},
       {{kRefused, all}},
       {1, 2, 3},
       {}},
      {"429, 502, 503 and 504 are retried; the first is reported",
       {Status(429, "busy"), Status(502, "gateway"), Status(503, "unavailable"), Status(504, "timeout")},
       {all, all, all, all, all},
       {{"busy", all}},
       {1, 2, 3},
       {}},
      // A request refused as unreadable: halves are sent down to single
      // actions, and only an action refused alone is refused.
      {"400 finds the one offending action",
       {Status(400, "bad request"), bulktest::Ok(), Status(400, "bad request"), bulktest::Ok(),
        Status(400, "unreadable action")},
       {all, {1}, {2, 3}, {2}, {3}},
       {{"unreadable action", {3}}},
       {1, 2},
       {3},
       0,
       {"unreadable action"}},
      // Too large as a whole: halves may fit, and only an action too large
      // alone is refused.
      {"413 finds the one oversize action",
       {Status(413, "too large"), Status(413, "too large"), bulktest::Ok(), bulktest::Ok()},
       {all, {1}, {2, 3}},
       {{"too large", {1}}},
       {2, 3},
       {1},
       0,
       {"too large"}},
      {"400 reports each offending action alone",
       {Status(400, "bad request"), Status(400, "first"), Status(400, "bad request"), bulktest::Ok(),
        Status(400, "second")},
       {all, {1}, {2, 3}, {2}, {3}},
       {{"first", {1}}, {"second", {3}}},
       {2},
       {1, 3},
       0},
      {"400 with no single action at fault delivers everything",
       {Status(400, "bad request")},
       {all, {1}, {2, 3}},
       {},
       {1, 2, 3},
       {},
       0},
      {"any other error status refuses the request for good",
       {Status(403, "forbidden")},
       {all},
       {{"forbidden", all}},
       {},
       {1, 2, 3},
       std::nullopt,
       {"forbidden", "forbidden", "forbidden"}},
      {"429 and 503 items are resent alone, other failed items are refused",
       {Items({201, 429, 400})},
       {all, {2}},
       {{ItemCount(2), {2, 3}}},
       {1, 2},
       {3},
       std::nullopt,
       {"status 400, some_exception: status 400"}},
      {"a version conflict counts as delivered", {Items({201, 409, 200})}, {all}, {}, {1, 2, 3}, {}},
      {"a resent item is reported once; later failures are only logged",
       {Items({201, 503, 201}), Items({503}), Items({429})},
       {all, {2}, {2}, {2}},
       {{ItemCount(1), {2}}},
       {1, 3, 2},
       {}},
      {"an item refused on a resend is reported with its own line",
       {Items({429, 429, 201}), Items({201, 400})},
       {all, {1, 2}},
       {{ItemCount(2), {1, 2}}, {ItemCount(1), {2}}},
       {3, 1},
       {2}},
      {"items of a request already reported are not reported again",
       {bulktest::Refused(), Items({201, 429, 201})},
       {all, all, {2}},
       {{kRefused, all}},
       {1, 3, 2},
       {}},
      {"items that cannot be matched refuse the whole batch",
       {bulktest::Answered(200, R"({"errors":true})")},
       {all},
       {{ItemCount(0), all}},
       {},
       {1, 2, 3}},
      {"an answer that is not JSON is success", {bulktest::Answered(200, "not json")}, {all}, {}, {1, 2, 3}, {}},
      {"an empty answer is success", {bulktest::Answered(200, "")}, {all}, {}, {1, 2, 3}, {}},
      {"a JSON array is success", {bulktest::Answered(200, "[{\"errors\":true}]")}, {all}, {}, {1, 2, 3}, {}},
      // Answers are read no further than their opening members say there
      // is nothing to: an "errors" anywhere but first, or not false, is
      // read in full.
      {"errors false among the opening members delivers everything",
       {bulktest::Answered(200, " {\n \"took\" : 12 ,\"errors\":false}")},
       {all},
       {},
       {1, 2, 3},
       {}},
      {"a false errors inside an item does not hide the answer's own",
       {bulktest::Answered(200,
                           R"({"took":1,"items":[{"delete":{"errors":false,"status":200}},)"
                           R"({"delete":{"status":400,"error":"bad"}},{"delete":{"status":200}}],"errors":true})")},
       {all},
       {{ItemCount(1), {2}}},
       {1, 3},
       {2}},
      {"a missing document's delete is no error",
       {bulktest::Answered(200, R"({"errors":false,"items":[{"delete":{"status":404,"found":false}}]})")},
       {all},
       {},
       {1, 2, 3},
       {}},
  };
  for (const JudgementCase& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorLogCapture log;
    FakeBulk fake;
    fake.Script(c.answers);
    Settled settled;
    std::vector<RefusedAction> records;  // written before the items settle
    BulkIndexerSettings s = FakeSettings(fake);
    s.max_docs = 3;
    s.retry_wait = 1ms;
    s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool ok) { settled.Record(ts, ok); };
    s.refused = [&](const RefusedAction& r) {
      std::lock_guard<std::mutex> lock(settled.mu);
      records.push_back(r);
    };
    BulkIndexer indexer(s);
    indexer.Start();
    QueueDeletes(indexer, 1, 4);

    ASSERT_TRUE(Eventually([&] { return settled.Count() == 3; }));
    EXPECT_EQ(settled.delivered, c.delivered);
    EXPECT_EQ(settled.refused, c.refused);
    ASSERT_EQ(records.size(), c.refused.size());
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].timestamp, c.refused[i]);
      EXPECT_EQ(records[i].id, std::to_string(c.refused[i]));
      EXPECT_EQ(records[i].ns, "db.C");
      EXPECT_EQ(records[i].action, "delete");
      EXPECT_EQ(records[i].body_kind, RefusedAction::Body::kNone);
      EXPECT_FALSE(records[i].error.empty());
      if (!c.record_errors.empty()) {
        EXPECT_EQ(records[i].error, c.record_errors.at(i));
      }
    }
    std::vector<std::vector<int>> requests;
    for (const std::string& body : fake.Bodies()) requests.push_back(Ids(body));
    EXPECT_EQ(requests, c.requests);
    for (const Report& want : c.reports) {
      std::optional<FailedBatch> failed = indexer.Errors().TryReceive();
      ASSERT_TRUE(failed.has_value()) << want.error;
      EXPECT_EQ(failed->error.message(), want.error);
      EXPECT_EQ(Ids(failed->body), want.ids);
      EXPECT_EQ(Lines(failed->body), want.ids.size());
    }
    EXPECT_FALSE(indexer.Errors().TryReceive().has_value());
    // Each attempt that fails again after the report writes one line (in
    // these cases: all but the first and the last), and nothing else does.
    EXPECT_EQ(log.Lines().size(), c.log_lines.value_or(requests.size() > 2 ? requests.size() - 2 : 0));
  }
}

TEST(BulkIndexerSending, BackOffDoublesToItsLimitAndStartsOverAfterProgress) {
  ErrorLogCapture log;
  FakeBulk fake;
  using bulktest::Items;
  // The first failure is reported and followed by 5 ms. The next three log 10, 20 and 20, the last
  // held at the limit. The fifth answer delivers item 2, and this progress puts the wait back to
  // 5; item 1 then fails once more, which logs 10, and the seventh request succeeds.
  fake.Script({bulktest::Refused(), bulktest::Refused(), bulktest::Refused(), bulktest::Refused(), Items({429, 201}),
               Items({429}), bulktest::Ok()});
  Settled settled;
  BulkIndexerSettings s = FakeSettings(fake);
  s.max_docs = 2;
  s.retry_wait = 5ms;
  s.retry_wait_max = 20ms;
  s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool ok) { settled.Record(ts, ok); };
  BulkIndexer indexer(s);
  indexer.Start();
  QueueDeletes(indexer, 1, 3);
  ASSERT_TRUE(Eventually([&] { return settled.Count() == 2; }));

  // The first wait (5 ms) follows the reported failure; each later attempt
  // logs the wait before the next one.
  std::vector<int> waits;
  for (const std::string& line : log.Lines()) {
    size_t at = line.find("next attempt in ");
    ASSERT_NE(at, std::string::npos) << line;
    // The searched text is 16 characters long, so stoi starts at the number and stops at the unit
    // behind it.
    waits.push_back(std::stoi(line.substr(at + 16)));
  }
  EXPECT_EQ(waits, (std::vector<int>{10, 20, 20, 5, 10}));
  EXPECT_EQ(fake.Count(), 7u);
}

// Leaves send empty and gives no connection. The batch must still come out as a failure record
// with its body instead of vanishing or hanging the sender.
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

TEST(BulkIndexerSending, ARefusedIndexItemIsRecordedWithItsDocumentAndItsOwnError) {
  FakeBulk fake;
  // One answer for both actions: item a is written, item b fails with an error that has a cause
  // nested in it. The items are matched with the actions by position.
  fake.Script(
      {bulktest::Answered(200, R"({"errors":true,"items":[{"index":{"status":201}},{"index":{"status":400,"error":{)"
                               R"("type":"mapper_parsing_exception","reason":"failed to parse [n]","caused_by":{)"
                               R"("type":"number_format_exception","reason":"For input string: \"abc\""}}}}]})")});
  // Appended without a lock: the default is one sender, and the test reads the list only after
  // both items are settled.
  std::vector<RefusedAction> records;
  Settled settled;
  BulkIndexerSettings s = FakeSettings(fake);
  s.max_docs = 2;
  s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool ok) { settled.Record(ts, ok); };
  s.refused = [&](const RefusedAction& r) { records.push_back(r); };
  BulkIndexer indexer(s);
  indexer.Start();
  common::BsonDoc good(BCON_NEW("n", BCON_INT32(1)));
  // Carries an _id inside the document, which must be missing from the recorded body because it is
  // not part of the document line that was sent.
  common::BsonDoc bad(BCON_NEW("n", BCON_UTF8("abc"), "_id", BCON_UTF8("b")));
  ASSERT_TRUE(indexer.QueueIndex("shop.orders", "orders", "a", good.get(), 1, "shop.Orders").ok());
  ASSERT_TRUE(indexer.QueueIndex("shop.orders", "orders", "b", bad.get(), 2, "shop.Orders").ok());
  ASSERT_TRUE(Eventually([&] { return settled.Count() == 2; }));
  EXPECT_EQ(settled.refused, (std::vector<MongoTimestamp>{2}));
  ASSERT_EQ(records.size(), 1u);
  // The namespace is the one passed as the last argument, with its capital letter, and not the
  // index name.
  EXPECT_EQ(records[0].ns, "shop.Orders");
  EXPECT_EQ(records[0].id, "b");
  EXPECT_EQ(records[0].action, "index");
  EXPECT_EQ(records[0].timestamp, 2);
  EXPECT_EQ(records[0].error,
            "status 400, mapper_parsing_exception: failed to parse [n] (caused by number_format_exception: For input "
            "string: \"abc\")");
  // The document line as sent: no reserved keys, no line feed.
  EXPECT_EQ(records[0].body_kind, RefusedAction::Body::kJson);
  EXPECT_EQ(records[0].body, R"({"n":"abc"})");
}

TEST(BulkIndexerSending, EveryAcceptedActionIsAnnouncedBeforeItIsQueued) {
  FakeBulk fake;
  std::vector<MongoTimestamp> announced;
  BulkIndexerSettings s = FakeSettings(fake);
  // Collects what the indexer says it has taken on. An action announced but never queued would get
  // no matching batch_done, which is why the document that cannot be written must not appear.
  s.action_queued = [&](MongoTimestamp ts) { announced.push_back(ts); };
  BulkIndexer indexer(s);
  indexer.Start();
  common::BsonDoc doc(BCON_NEW("a", BCON_INT32(1)));
  common::BsonDoc nan_doc(BCON_NEW("n", BCON_DOUBLE(std::nan(""))));
  ASSERT_TRUE(indexer.QueueIndex("db.c", "c", "1", doc.get(), 1).ok());
  ASSERT_FALSE(indexer.QueueIndex("db.c", "c", "2", nan_doc.get(), 2).ok());
  indexer.QueueDelete("db.c", "c", "3", 3);
  indexer.Stop();
  // Discarded after stop, and still announced: such an action is owed for good.
  indexer.QueueDelete("db.c", "c", "4", 4);
  // Timestamp 2 is absent because its document was turned down, while 4 is present although it
  // came after Stop.
  EXPECT_EQ(announced, (std::vector<MongoTimestamp>{1, 3, 4}));
}

// ---- back-pressure ----

TEST(BulkIndexerBackPressure, AFullErrorQueueHoldsTheSendersOnlyForAWhile) {
  ErrorLogCapture log;
  FakeBulk fake;
  // A 400 for a batch of one action cannot be split any further, so each of the 25 is refused at
  // its first attempt and gives one record.
  fake.Script(std::vector<ElasticAnswer>(25, bulktest::Status(400, "refused")));
  Settled settled;
  BulkIndexerSettings s = FakeSettings(fake);
  s.senders = 2;
  s.max_docs = 1;
  // Once the queue is full, each further record may hold its sender for this long before it goes
  // to the error log instead.
  s.report_wait = 20ms;
  s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool ok) { settled.Record(ts, ok); };
  BulkIndexer indexer(s);
  indexer.Start();
  // Nobody takes the records: 20 fill the queue, the other 5 go to the
  // error log, and every batch is settled all the same.
  QueueDeletes(indexer, 0, 25);
  ASSERT_TRUE(Eventually([&] { return settled.Count() == 25; }));
  EXPECT_EQ(indexer.Errors().size(), 20u);
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  for (const std::string& line : lines)
    EXPECT_NE(line.find("refused. Failed Request Body : {\"delete\""), std::string::npos);
}

TEST(BulkIndexerBackPressure, ARetriedBatchHoldsItsSenderAndTheCaller) {
  FakeBulk fake;
  // Sets the answer for requests beyond any script, so each attempt fails until the test changes
  // it.
  fake.Otherwise(bulktest::Refused());
  BulkIndexerSettings s = FakeSettings(fake);
  s.senders = 1;
  s.max_docs = 1;
  s.retry_wait = 1ms;
  s.retry_wait_max = 2ms;
  BulkIndexer indexer(s);
  indexer.Start();
  std::atomic<int> queued{0};
  std::thread producer([&] {
    for (int i = 0; i < 150; ++i) {
      indexer.QueueDelete("db.c", "c", std::to_string(i), i);
      // Counts only calls that have returned, so a call that is blocked does not show up in the
      // number.
      ++queued;
    }
  });
  // Elasticsearch is down: the first batch is sent again and again, nothing
  // else, and the caller stops after the queues are full.
  ASSERT_TRUE(Eventually([&] { return queued == 103 && fake.Count() > 20; }));
  // Leaves a caller that is not really held the time to get past 103.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(queued, 103);
  // No other batch may overtake the one being retried, as the only sender is busy with it.
  for (const std::string& body : fake.Bodies()) EXPECT_EQ(body, DeleteLine("0"));
  fake.Otherwise(bulktest::Ok());
  // Comes before Stop on purpose: actions queued after a stop are dropped, and all 150 must be in
  // by then.
  producer.join();
  indexer.Stop();
  // A set, because delete 0 was sent many times while the answers were failing.
  std::set<int> delivered;
  for (const std::string& body : fake.Bodies())
    for (int id : Ids(body)) delivered.insert(id);
  EXPECT_EQ(delivered.size(), 150u);
}

TEST(BulkIndexerBackPressure, BusySendersBlockTheCaller) {
  // One batch in flight, one in the closed queue, one the batcher closed
  // and holds while it waits for a slot, and 100 on the item queue: the
  // next call waits, whatever the batch size.
  for (int max_docs : {1, 4}) {
    SCOPED_TRACE(max_docs);
    FakeBulk fake;
    fake.Hold();
    BulkIndexerSettings s = FakeSettings(fake);
    s.senders = 1;
    s.max_docs = max_docs;
    BulkIndexer indexer(s);
    indexer.Start();
    std::atomic<int> queued{0};
    std::thread producer([&] {
      for (int i = 0; i < 200; ++i) {
        indexer.QueueDelete("db.c", "c", std::to_string(i), i);
        ++queued;
      }
    });
    const int held = 3 * max_docs + 100;
    ASSERT_TRUE(Eventually([&] { return queued == held; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(queued, held);
    fake.Release();
    producer.join();
    ASSERT_TRUE(fake.WaitForRequests(200 / max_docs));
  }
}

// Batches closed one at a time, each after the last was delivered: the
// sender that went idle last takes each (the others stay asleep), and each
// new body is written into the room of one already delivered.
TEST(BulkIndexerSending, BatchesOneAtATimeKeepToOneSenderAndReuseTheirRoom) {
  std::mutex mu;
  std::map<std::thread::id, int> by_sender;
  std::set<const char*> rooms;
  std::atomic<int> settled{0};
  BulkIndexerSettings s;
  s.flush_period = kNeverTicks;
  s.senders = 4;
  s.max_docs = 2;
  s.send = [&](std::string_view body) {
    std::lock_guard<std::mutex> lock(mu);
    ++by_sender[std::this_thread::get_id()];
    rooms.insert(body.data());
    return bulktest::Ok();
  };
  s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool) { settled += static_cast<int>(ts.size()); };
  BulkIndexer indexer(s);
  indexer.Start();
  // Every sender waits before the first batch closes.
  std::this_thread::sleep_for(20ms);
  constexpr int kBatches = 20;
  for (int b = 0; b < kBatches; ++b) {
    QueueDeletes(indexer, 2 * b, 2 * b + 2);
    ASSERT_TRUE(Eventually([&] { return settled == 2 * b + 2; }));
    // The sender is back among the idle ones.
    std::this_thread::sleep_for(2ms);
  }
  indexer.Stop();
  std::lock_guard<std::mutex> lock(mu);
  int most = 0;
  for (const auto& [sender, requests] : by_sender) most = std::max(most, requests);
  // A little slack for a sender held up past its pause on a loaded machine.
  EXPECT_GE(most, kBatches - 2);
  EXPECT_LE(rooms.size(), 4u);
}

// A batch closed while one sender is on its way back (its send hangs) and
// the other waits is left for the first, which never comes back here: the
// waiting one must still take it, and it does while the first is held.
TEST(BulkIndexerSending, ABatchLeftForAHeldUpSenderGoesToAWaitingOne) {
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    released_cv.notify_all();
  };
  std::atomic<int> settled{0};
  BulkIndexerSettings s;
  s.flush_period = kNeverTicks;
  s.senders = 2;
  s.max_docs = 1;
  s.send = [&](std::string_view body) {
    // The first action's request hangs until the test ends.
    if (Ids(std::string(body)) == std::vector<int>{0}) {
      std::unique_lock<std::mutex> lock(mu);
      released_cv.wait(lock, [&] { return released; });
    }
    return bulktest::Ok();
  };
  s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool) { settled += static_cast<int>(ts.size()); };
  BulkIndexer indexer(s);
  // Declared after the indexer: a failed check still lets the hung send go.
  const std::unique_ptr<void, std::function<void(void*)>> release_at_end(&indexer, [&](void*) { release(); });
  indexer.Start();
  QueueDeletes(indexer, 0, 1);
  // The other sender delivers this one and waits again, the first still out.
  QueueDeletes(indexer, 1, 2);
  ASSERT_TRUE(Eventually([&] { return settled == 1; }));
  std::this_thread::sleep_for(5ms);
  QueueDeletes(indexer, 2, 3);
  EXPECT_TRUE(Eventually([&] { return settled == 2; }, 5s));
  release();
  ASSERT_TRUE(Eventually([&] { return settled == 3; }));
  indexer.Stop();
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
  // After a stop the call still succeeds although the action is dropped, so ok here does not mean
  // that anything will be sent.
  EXPECT_TRUE(indexer.QueueIndex("db.c", "c", "x", doc.get(), 1).ok());
  indexer.Flush();
  indexer.Stop();
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fake.Count(), sent);
}

TEST(BulkIndexerStop, StopBeforeStartLeavesNothingToRun) {
  FakeBulk fake;
  BulkIndexer indexer(FakeSettings(fake));
  // A stop is final even when nothing has run yet: the Start after it must not bring up the
  // threads.
  indexer.Stop();
  indexer.Start();
  QueueDeletes(indexer, 0, 150);  // dropped, and never blocks on the full queue
  indexer.Flush();
  EXPECT_EQ(fake.Count(), 0u);
}

TEST(BulkIndexerStop, WaitsForTheRetries) {
  FakeBulk fake;
  fake.Script({bulktest::Refused(), bulktest::Refused()});
  BulkIndexerSettings s = FakeSettings(fake);
  s.retry_wait = 20ms;
  BulkIndexer indexer(s);
  indexer.Start();
  QueueDeletes(indexer, 0, 1);
  // The item has to be in the open batch, as the test is about a batch that Stop closes and then
  // sees through its retries.
  ASSERT_TRUE(Eventually([&] { return indexer.OpenItemCount() == 1; }));
  indexer.Stop();
  EXPECT_TRUE(indexer.Stopped());
  // Two failures and the attempt that succeeded, all made before Stop returned.
  EXPECT_EQ(fake.Count(), 3u);
  EXPECT_TRUE(indexer.Errors().TryReceive().has_value());  // the first failure
  EXPECT_FALSE(indexer.Errors().TryReceive().has_value());
}

TEST(BulkIndexerStop, GivesUpOnABatchElasticsearchNeverTakes) {
  FakeBulk fake;
  fake.Otherwise(bulktest::Refused());
  Settled settled;
  BulkIndexerSettings s = FakeSettings(fake);
  s.retry_wait = 5ms;
  // Bounds how long Stop waits for a batch that keeps failing. The waits between attempts begin at
  // 5 ms, so more than one attempt fits in, and the test asks for two.
  s.stop_wait = 100ms;
  s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool ok) { settled.Record(ts, ok); };
  BulkIndexer indexer(s);
  indexer.Start();
  QueueDeletes(indexer, 0, 3);
  EXPECT_FALSE(indexer.Stopped());
  indexer.Stop();
  EXPECT_TRUE(indexer.Stopped());
  EXPECT_GE(fake.Count(), 2u);
  // Given up on, not settled: its operations stay owed.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(settled.Count(), 0u);
}

// Here the send itself never returns while Stop runs, unlike in the test before, where each
// attempt comes back with a failure. Stop must neither wait for it beyond its limit nor leave the
// producer blocked on the full item queue.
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
  // 150 more than the item queue's 100 places could take, so this would hang if the calls still
  // waited for room.
  QueueDeletes(indexer, 300, 450);
  // Lets the held send return before the indexer and the fake go out of scope.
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
  // Delete lines take 93 to 99 bytes here, so three fit, with 297 at the most, and a fourth passes
  // the limit. The 1 ms timer and the flusher thread close smaller batches in between, so batches
  // are cut at many different points.
  s.max_bytes = 300;
  s.flush_period = 1ms;
  s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool delivered) {
    EXPECT_TRUE(delivered);
    // Four senders may report at the same moment.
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
  // The flusher uses the indexer, so it has to end before Stop and the final checks.
  flusher.join();
  indexer.Stop();

  std::vector<int> seen(kItems, 0);
  for (const std::string& body : fake.Bodies()) {
    // Starts over for each body: with four senders the batches may arrive in any order, and only
    // the order within one is fixed.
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
  // 0 would be a lost item and 2 a repeated one; as the fake accepts everything, no resend can
  // excuse a second arrival.
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(seen[i], 1) << "id " << i;

  std::lock_guard<std::mutex> lock(mu);
  // Without retries or splits, each request settles its batch in a single call.
  EXPECT_EQ(done_batches.size(), fake.Count());
  size_t timestamps = 0;
  for (const auto& ts : done_batches) {
    EXPECT_TRUE(std::is_sorted(ts.begin(), ts.end()));
    timestamps += ts.size();
  }
  EXPECT_EQ(timestamps, static_cast<size_t>(kItems));
}

namespace concurrency {

// Elasticsearch answering at random: whole requests failing, items
// retried, refused, in conflict or written.
class RandomBulk {
 public:
  ElasticAnswer Send(std::string_view body) {
    // Guards the generator as well, which several senders draw from.
    std::lock_guard<std::mutex> lock(mu_);
    // 15 of 100 calls fail as a whole, about half of them with no answer and half with a 503.
    if (roll_(rng_) < 15) return roll_(rng_) < 50 ? bulktest::Refused() : bulktest::Status(503, "unavailable");
    // Draws run from 0 to 99, so the first four entries, all successes, come up 13 times each and
    // the other four 12 times each: 52 in 100 items are written at once, 12 in conflict, 24 to be
    // resent and 12 refused.
    static constexpr int kStatuses[] = {201, 201, 201, 200, 409, 429, 503, 400};
    std::vector<int> statuses;
    // Gives one status for each delete line, in order, so the answer always matches the request
    // item by item. Stepping on by one is enough to leave the match just found.
    for (size_t pos = 0; (pos = body.find("{\"delete\"", pos)) != std::string_view::npos; ++pos)
      statuses.push_back(kStatuses[roll_(rng_) % 8]);
    return bulktest::Items(statuses);
  }

 private:
  std::mutex mu_;
  // The fixed seed repeats the sequence of draws, but which request gets which draw still depends
  // on how the threads run.
  std::mt19937 rng_{12345};
  std::uniform_int_distribution<int> roll_{0, 99};
};

TEST(BulkIndexerConcurrency, EveryOperationIsSettledOnceAndTheSavedPositionNeverPassesAnOpenOne) {
  constexpr int kOps = 2000;
  RandomBulk bulk;
  quorvelle::DeliveryTracker tracker;
  // Indexed by timestamp, which starts at 1, hence the extra element. Atomics cannot be moved, so
  // the vector gets its full size at once.
  std::vector<std::atomic<int>> settled(kOps + 1);
  BulkIndexerSettings s;
  s.send = [&](std::string_view body) { return bulk.Send(body); };
  s.senders = 4;
  s.max_docs = 7;
  s.flush_period = 1ms;
  s.retry_wait = 1ms;
  s.retry_wait_max = 2ms;
  s.report_wait = 1ms;
  s.action_queued = [&](MongoTimestamp ts) { tracker.ActionQueued(ts); };
  s.batch_done = [&](const std::vector<MongoTimestamp>& ts, bool) {
    // Counted before the tracker is told. The other way round, the position could move past t
    // while settled[t] still read 0, and check_position would fail for no reason.
    for (MongoTimestamp t : ts) ++settled[t];
    tracker.ActionsDone(ts);
  };
  ErrorLogCapture log;
  BulkIndexer indexer(s);
  indexer.Start();

  MongoTimestamp saved = 0;
  auto check_position = [&] {
    // Empty when there is no new position to save. When there is one, it must lie beyond the last,
    // and every timestamp up to it must already be settled.
    std::optional<MongoTimestamp> position = tracker.SavePosition();
    if (!position) return;
    EXPECT_GT(*position, saved);
    saved = *position;
    // Asks for at least one, since this is about operations passed too early; that none is settled
    // twice is checked at the end. The assert leaves only the lambda, not the test.
    for (MongoTimestamp t = 1; t <= saved; ++t) ASSERT_GE(settled[t].load(), 1) << "saved " << saved;
  };
  for (int ts = 1; ts <= kOps; ++ts) {
    // Begin and Finish enclose the queue call, so the action is announced to the tracker while its
    // operation is still open.
    tracker.Begin(ts);
    indexer.QueueDelete("db.c", "c", std::to_string(ts), ts);
    tracker.Finish(ts, true);
    if (ts % 50 == 0) check_position();
    // Keeps the queue of failure records from filling up, as a full one would hold the senders for
    // report_wait with each report.
    while (indexer.Errors().TryReceive()) {
    }
  }
  ASSERT_TRUE(Eventually(
      [&] {
        // The condition does work of its own: it drains the records and moves the position on with
        // each try, until the last operation has been passed.
        while (indexer.Errors().TryReceive()) {
        }
        check_position();
        return saved == kOps;
      },
      30s));
  // Exact only now, with all operations behind the saved position: resends and refusals must have
  // settled each one a single time.
  for (int ts = 1; ts <= kOps; ++ts) ASSERT_EQ(settled[ts].load(), 1) << "ts " << ts;
}

}  // namespace concurrency

}  // namespace
