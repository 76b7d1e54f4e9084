// The tailer against testbed-mongod: start positions, filters, the controls,
// cursor timeouts, document fetches, and recovery from cursor failures.
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/mongoc_handles.h"
#include "tailer/oplog.h"
#include "tests/tailer/tailer_fixture.h"

namespace tailer {
namespace {

using namespace std::chrono_literals;

// An After that reports when the start position has been taken, so a test
// knows which of its writes come after it.
struct PositionProbe {
  std::promise<MongoTimestamp> taken;
  std::future<MongoTimestamp> future = taken.get_future();

  TimestampGenerator Wrap(TimestampGenerator inner) {
    return [this, inner](mongoc_client_t* client, const Options& options) {
      MongoTimestamp ts = inner(client, options);
      taken.set_value(ts);
      return ts;
    };
  }
  MongoTimestamp Wait() {
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the tailer never took its start position";
      return 0;
    }
    return future.get();
  }
};

TimestampGenerator FromStart() {
  return [](mongoc_client_t*, const Options&) -> MongoTimestamp { return 0; };
}

class TailerTest : public TailerFixture {
 protected:
  void CreateCollection(const std::string& db, const std::string& name, bool capped = false) {
    common::BsonDoc command(
        capped ? BCON_NEW("create", BCON_UTF8(name.c_str()), "capped", BCON_BOOL(true), "size", BCON_INT64(1 << 20))
               : BCON_NEW("create", BCON_UTF8(name.c_str())));
    bson_error_t error;
    ASSERT_TRUE(mongoc_client_command_simple(writer_, db.c_str(), command.get(), nullptr, nullptr, &error))
        << name << ": " << error.message;
  }

  void Fault(const bson_t* fault) { AdminCommand(fault); }
};

TEST_F(TailerTest, FillEmptyOptionsDefaultsAndKeepsWhatIsSet) {
  Options options;
  ASSERT_TRUE(FillEmptyOptions(writer_, options).ok());
  using Generator = MongoTimestamp (*)(mongoc_client_t*, const Options&);
  ASSERT_TRUE(options.After.target<Generator>());
  EXPECT_EQ(*options.After.target<Generator>(), &LastOpTimestamp);
  EXPECT_EQ(options.OpLogDatabaseName, "local");
  EXPECT_EQ(options.OpLogCollectionName, "oplog.rs");
  EXPECT_EQ(options.CursorTimeout, "100s");

  Options set;
  set.After = FromStart();
  set.OpLogDatabaseName = "elsewhere";
  set.OpLogCollectionName = "oplog.mine";
  set.CursorTimeout = "5s";
  ASSERT_TRUE(FillEmptyOptions(writer_, set).ok());
  EXPECT_FALSE(set.After.target<Generator>());
  EXPECT_EQ(set.OpLogDatabaseName, "elsewhere");
  EXPECT_EQ(set.OpLogCollectionName, "oplog.mine");
  EXPECT_EQ(set.CursorTimeout, "5s");
}

TEST_F(TailerTest, WithoutAfterOnlyLaterWritesArrive) {
  InsertId("shop", "orders", 1);
  PositionProbe probe;
  Options options = ShortOptions();
  options.After = probe.Wrap(LastOpTimestamp);
  StartTailer(std::move(options));
  EXPECT_EQ(probe.Wait(), NewestOplogTimestamp());
  InsertId("shop", "orders", 2);
  std::vector<Op> ops = Receive(1);
  ASSERT_EQ(Ids(ops), std::vector<int>{2});
  EXPECT_TRUE(ops[0].IsInsert());
  EXPECT_TRUE(Drain(500ms).empty());
}

// A pool that allows the tailer exactly the clients it holds: a task that
// asked for one more would wait for ever and nothing would arrive.
TEST_F(TailerTest, APoolOfExactlyTheClientsItHoldsIsEnough) {
  const std::string url =
      "mongodb://" + server_->HostPort() +
      "/?replicaSet=rs0&serverSelectionTimeoutMS=5000&maxPoolSize=" + std::to_string(Tailer::kClientsHeld);
  common::MongoUri uri(mongoc_uri_new(url.c_str()));
  ASSERT_TRUE(uri);
  common::MongocClientPool small(mongoc_client_pool_new(uri.get()));
  PositionProbe probe;
  Options options = ShortOptions();
  options.After = probe.Wrap(LastOpTimestamp);
  tailer_ = Tail(small, std::move(options));
  probe.Wait();
  InsertId("shop", "orders", 1);
  EXPECT_EQ(Ids(Receive(1)), std::vector<int>{1});
  tailer_.reset();  // before the pool its tasks borrow from
}

// Replaying from 0 reads the whole oplog in order; every insert and update
// carries the document as it is now, a document deleted before its fetch
// arrives without Data, and deletes never carry any.
TEST_F(TailerTest, AfterZeroReplaysTheWholeOplogWithCurrentDocuments) {
  InsertId("shop", "orders", 1);
  InsertId("shop", "orders", 2);
  UpdateSet("shop", "orders", 1, "n", 10);
  Remove("shop", "orders", 2);
  InsertId("shop", "orders", 3);
  Options options = ShortOptions();
  options.After = FromStart();
  StartTailer(std::move(options));
  std::vector<Op> ops = Receive(5);
  ASSERT_EQ(Ids(ops), (std::vector<int>{1, 2, 1, 2, 3}));
  const char* kinds[] = {"i", "i", "u", "d", "i"};
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i].Operation, kinds[i]) << i;
    EXPECT_EQ(ops[i].Namespace, "shop.orders");
    if (i > 0) {
      EXPECT_GT(ops[i].Timestamp, ops[i - 1].Timestamp);
    }
  }
  auto field_n = [](const Op& op) {
    bson_iter_t it;
    return bson_iter_init_find(&it, op.Data->get(), "n") ? bson_iter_as_int64(&it) : -1;
  };
  ASSERT_TRUE(ops[0].Data);
  EXPECT_EQ(field_n(ops[0]), 10);  // the current document, not the inserted one
  EXPECT_FALSE(ops[1].Data);       // deleted before it was fetched
  ASSERT_TRUE(ops[2].Data);
  EXPECT_EQ(field_n(ops[2]), 10);  // the whole document, not the update's diff
  EXPECT_FALSE(ops[3].Data);
  ASSERT_TRUE(ops[4].Data);
  EXPECT_TRUE(DrainErrors(100ms).empty());
}

TEST_F(TailerTest, EmptyOplogAtStartStillDeliversTheFirstLaterEntry) {
  CreateCollection("tdb", "oplog.t", /*capped=*/true);
  Options lookup;
  lookup.OpLogDatabaseName = "tdb";
  lookup.OpLogCollectionName = "oplog.t";
  EXPECT_EQ(LastOpTimestamp(writer_, lookup), 0);

  PositionProbe probe;
  Options options = ShortOptions();
  options.OpLogDatabaseName = "tdb";
  options.After = probe.Wrap(LastOpTimestamp);
  StartTailer(std::move(options));
  EXPECT_EQ(probe.Wait(), 0);
  std::this_thread::sleep_for(300ms);  // let it find the oplog empty at least once
  common::BsonDoc entry(BCON_NEW("ts", BCON_TIMESTAMP(100, 1), "op", BCON_UTF8("i"), "ns", BCON_UTF8("shop.gone"), "o",
                                 "{", "_id", BCON_INT32(7), "}"));
  Insert("tdb", "oplog.t", entry.get());
  std::vector<Op> ops = Receive(1);
  ASSERT_EQ(Ids(ops), std::vector<int>{7});
  EXPECT_EQ(ops[0].Timestamp, MakeTimestamp(100, 1));
  EXPECT_FALSE(ops[0].Data);
}

// The filter sees each entry once: cursors reopened after it (here after
// every 200 ms wait) start behind the rejected entry.
TEST_F(TailerTest, FilteredEntryIsSkippedAndNeverReadAgain) {
  std::mutex mu;
  std::map<int, int> seen;
  PositionProbe probe;
  Options options = ShortOptions();
  options.After = probe.Wrap(LastOpTimestamp);
  options.Filter = [&](const Op& op) {
    std::lock_guard<std::mutex> lock(mu);
    ++seen[IntId(op)];
    return op.GetCollection() != "skip";
  };
  StartTailer(std::move(options));
  probe.Wait();
  InsertId("shop", "skip", 1);
  InsertId("shop", "keep", 2);
  EXPECT_EQ(Ids(Receive(1)), std::vector<int>{2});
  std::this_thread::sleep_for(900ms);
  InsertId("shop", "keep", 3);
  EXPECT_EQ(Ids(Receive(1)), std::vector<int>{3});
  EXPECT_TRUE(Drain(300ms).empty());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen[1], 1);
  EXPECT_EQ(seen[2], 1);
  EXPECT_EQ(seen[3], 1);
}

// Multi-deletes written as one applyOps entry.
class BatchedDeletesTailerTest : public TailerTest {
 protected:
  BatchedDeletesTailerTest() { server_args_.insert(server_args_.end(), {"--batched-deletes", "on"}); }
};

// The operations of one entry, more than a queue holds, go on in runs:
// every one that passes but the last is marked as followed by more of its
// entry, and the last one that passes ends it, whichever run it falls in.
TEST_F(BatchedDeletesTailerTest, AnEntrysOperationsGoOnInRunsAndTheLastThatPassesEndsIt) {
  for (int id = 1; id <= 9; ++id) InsertId("shop", "orders", id);
  PositionProbe probe;
  Options options = ShortOptions();
  options.ChannelSize = 2;
  options.After = probe.Wrap(LastOpTimestamp);
  options.Filter = [](const Op& op) { return IntId(op) != 4 && IntId(op) != 9; };
  StartTailer(std::move(options));
  probe.Wait();
  common::MongoCollection orders(mongoc_client_get_collection(writer_, "shop", "orders"));
  common::BsonDoc all;
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_delete_many(orders.get(), all.get(), nullptr, nullptr, &error)) << error.message;
  InsertId("shop", "orders", 10);

  std::vector<Op> ops = Receive(8);
  ASSERT_EQ(Ids(ops), (std::vector<int>{1, 2, 3, 5, 6, 7, 8, 10}));
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE("id " + std::to_string(IntId(ops[i])));
    const bool of_the_delete = i < 7;
    EXPECT_EQ(ops[i].IsDelete(), of_the_delete);
    EXPECT_EQ(ops[i].MoreInEntry, i < 6);
    if (of_the_delete) {
      EXPECT_EQ(ops[i].Timestamp, ops[0].Timestamp);
    }
  }
}

TEST_F(TailerTest, SeekToAnOlderPositionRedelivers) {
  PositionProbe probe;
  Options options = ShortOptions();
  options.After = probe.Wrap(LastOpTimestamp);
  StartTailer(std::move(options));
  probe.Wait();
  for (int id = 1; id <= 3; ++id) InsertId("shop", "orders", id);
  std::vector<Op> first = Receive(3);
  ASSERT_EQ(Ids(first), (std::vector<int>{1, 2, 3}));
  tailer_->SeekTail(first[0].Timestamp);
  EXPECT_EQ(Ids(Receive(2)), (std::vector<int>{2, 3}));
  EXPECT_TRUE(Drain(500ms).empty());
}

// While writes keep coming, a pause lets through at most what was in the
// channels and in the two tasks' hands, which for the fetch task is a batch
// of up to the channel size plus one; a seek then a resume restarts right
// after the seek position, with nothing missing.
TEST_F(TailerTest, PauseUnderLoadThenSeekAndResume) {
  constexpr int kChannel = 2;
  PositionProbe probe;
  Options options = ShortOptions();
  options.ChannelSize = kChannel;
  options.After = probe.Wrap(LastOpTimestamp);
  StartTailer(std::move(options));
  probe.Wait();

  std::atomic<bool> stop{false};
  std::atomic<int> last_written{0};
  mongoc_client_t* load_client = pool_->Pop();
  std::thread load([&] {
    common::MongoCollection c(mongoc_client_get_collection(load_client, "shop", "orders"));
    for (int id = 1; !stop; ++id) {
      common::BsonDoc doc(BCON_NEW("_id", BCON_INT32(id)));
      bson_error_t error;
      if (!mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) break;
      last_written = id;
      std::this_thread::sleep_for(3ms);
    }
  });

  std::vector<Op> before = Receive(10);
  ASSERT_EQ(before.size(), 10u);
  tailer_->PauseTail();
  std::vector<Op> after_pause = Drain(1000ms);
  EXPECT_LE(after_pause.size(), static_cast<size_t>(3 * kChannel + 2));
  EXPECT_TRUE(Drain(700ms).empty()) << "still delivering while paused";
  EXPECT_GT(last_written.load(), 10 + static_cast<int>(after_pause.size()) + 20) << "the writes did not keep coming";
  stop = true;
  load.join();
  pool_->Push(load_client);

  tailer_->SeekTail(before[4].Timestamp);
  tailer_->ResumeTail();
  std::vector<int> expected;
  for (int id = before[5].Id->get()->value.v_int32; id <= last_written; ++id) expected.push_back(id);
  EXPECT_EQ(Ids(Receive(expected.size(), 10s)), expected);
}

// A stray ResumeTail posts nothing (the later pause holds), and a second
// PauseTail posts nothing (one ResumeTail releases it for good).
TEST_F(TailerTest, PauseAndResumePostOnlyOnChange) {
  PositionProbe probe;
  Options options = ShortOptions();
  options.After = probe.Wrap(LastOpTimestamp);
  StartTailer(std::move(options));
  probe.Wait();
  tailer_->ResumeTail();
  tailer_->PauseTail();
  std::this_thread::sleep_for(600ms);  // the idle wait runs out and the pause is taken
  InsertId("shop", "orders", 1);
  EXPECT_TRUE(Drain(700ms).empty());
  tailer_->PauseTail();
  tailer_->ResumeTail();
  EXPECT_EQ(Ids(Receive(1)), std::vector<int>{1});
  InsertId("shop", "orders", 2);
  InsertId("shop", "orders", 3);
  EXPECT_EQ(Ids(Receive(2)), (std::vector<int>{2, 3}));
}

TEST_F(TailerTest, IdlePauseTakesEffectAtTheEndOfTheCurrentWait) {
  CreateCollection("shop", "orders");  // no "create" entry while the test runs
  PositionProbe probe;
  Options options = ShortOptions("3s");
  options.After = probe.Wrap(LastOpTimestamp);
  StartTailer(std::move(options));
  probe.Wait();
  tailer_->PauseTail();
  // Within the running wait the pause is not yet seen: this entry still
  // arrives, and the pause is taken right after it.
  InsertId("shop", "orders", 1);
  EXPECT_EQ(Ids(Receive(1)), std::vector<int>{1});
  InsertId("shop", "orders", 2);
  EXPECT_TRUE(Drain(700ms).empty());
  tailer_->ResumeTail();
  EXPECT_EQ(Ids(Receive(1)), std::vector<int>{2});

  // Once a whole wait runs out idle, the pause is in force.
  tailer_->PauseTail();
  std::this_thread::sleep_for(3500ms);
  InsertId("shop", "orders", 3);
  EXPECT_TRUE(Drain(700ms).empty());
  tailer_->ResumeTail();
  EXPECT_EQ(Ids(Receive(1)), std::vector<int>{3});
}

TEST_F(TailerTest, NegativeCursorTimeoutWaitsWithoutLimit) {
  CreateCollection("shop", "orders");  // no "create" entry while the test runs
  PositionProbe probe;
  Options options = ShortOptions("-1s");
  options.After = probe.Wrap(LastOpTimestamp);
  StartTailer(std::move(options));
  probe.Wait();
  tailer_->PauseTail();
  std::this_thread::sleep_for(1500ms);  // a finite wait would have run out here
  InsertId("shop", "orders", 1);
  EXPECT_EQ(Ids(Receive(1)), std::vector<int>{1});
  InsertId("shop", "orders", 2);
  EXPECT_TRUE(Drain(700ms).empty());
}

TEST_F(TailerTest, ZeroCursorTimeoutStillDelivers) {
  PositionProbe probe;
  Options options = ShortOptions("0");
  options.After = probe.Wrap(LastOpTimestamp);
  StartTailer(std::move(options));
  probe.Wait();
  InsertId("shop", "orders", 1);
  InsertId("shop", "orders", 2);
  EXPECT_EQ(Ids(Receive(2)), (std::vector<int>{1, 2}));
  tailer_->PauseTail();
  std::this_thread::sleep_for(400ms);  // the shortest wait has ended: the pause is taken now
  InsertId("shop", "orders", 3);
  EXPECT_TRUE(Drain(500ms).empty());
}

TEST_F(TailerTest, InvalidCursorTimeoutIsFatal) {
  for (const char* text : {"10", "", "ten seconds", "5 s"}) {
    std::promise<std::string> fatal;
    Options options;
    options.CursorTimeout = text;
    options.OnFatal = [&](const std::string& message) { fatal.set_value(message); };
    StartTailer(std::move(options));
    auto future = fatal.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << text;
    EXPECT_EQ(future.get(), "Invalid value for CursorTimeout");
    tailer_.reset();
  }
}

// Without a handler the fatal text reaches the error channel. Either way the
// controls never block once tailing has ended.
TEST_F(TailerTest, FatalWithoutHandlerGoesToErrorsAndControlsStayFree) {
  Options options;
  options.OpLogDatabaseName = "nodb";
  StartTailer(std::move(options));
  std::vector<common::Status> errors = DrainErrors(1500ms);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message(), "\n\t\t\t\tUnable to find oplog collection \n\t\t\t\tin database nodb");
  EXPECT_TRUE(tailer_->TailingEnded());
  tailer_->SeekTail(1);
  tailer_->SeekTail(2);
  tailer_->PauseTail();
  tailer_->ResumeTail();
  tailer_->PauseTail();
}

// The choice among names is unit-tested (oplog.$main before oplog.rs); the
// stand-in refuses "$" in collection names, so this runs on plain ones.
TEST_F(TailerTest, OplogCollectionIsTheFirstOplogNameInOrder) {
  for (const char* name : {"zzz", "oplog.rs", "oplog.a", "oplog", "aaa"}) CreateCollection("tdb", name);
  Options options;
  options.OpLogDatabaseName = "tdb";
  common::Result<std::string> name = OpLogCollectionName(writer_, options);
  ASSERT_TRUE(name.ok()) << name.status().message();
  EXPECT_EQ(*name, "oplog.a");

  CreateCollection("plain", "things");
  options.OpLogDatabaseName = "plain";
  common::Result<std::string> missing = OpLogCollectionName(writer_, options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "\n\t\t\t\tUnable to find oplog collection \n\t\t\t\tin database plain");
}

TEST_F(TailerTest, ListingFailureIsFatalWithTheDatabaseName) {
  common::BsonDoc fault(BCON_NEW("testbedFault", BCON_UTF8("failCommand"), "command", BCON_UTF8("listCollections"),
                                 "times", BCON_INT32(1), "code", BCON_INT32(13), "errmsg", BCON_UTF8("not allowed")));
  Fault(fault.get());
  std::promise<std::string> fatal;
  Options options;
  options.OnFatal = [&](const std::string& message) { fatal.set_value(message); };
  StartTailer(std::move(options));
  auto future = fatal.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get(), "Unable to get collection names \n\t\t\t\tfor database local");
}

TEST_F(TailerTest, ChannelSizeBelowOneMeansTwenty) {
  for (auto [asked, made] : {std::pair{0, 20}, std::pair{-5, 20}, std::pair{7, 7}}) {
    Options options = ShortOptions();
    options.ChannelSize = asked;
    StartTailer(std::move(options));
    EXPECT_EQ(tailer_->Ops().capacity(), static_cast<size_t>(made));
    EXPECT_EQ(tailer_->Errors().capacity(), static_cast<size_t>(made));
    tailer_.reset();
  }
}

// A fetch that fails for another reason than "not found" is retried until
// it reads the document: its operation and the ones behind it wait, in
// order, and the outage is told once in full, then in one short line per
// further attempt.
TEST_F(TailerTest, FailedFetchIsRetriedAndLaterOperationsWaitInOrder) {
  for (int id = 1; id <= 3; ++id) InsertId("shop", "orders", id);
  std::promise<void> first_delivered;
  std::shared_future<void> first = first_delivered.get_future().share();
  mongoc_client_t* fault_client = pool_->Pop();
  Options options = ShortOptions("5s");
  // One find per operation, so the armed failures hit 2 alone; failures of
  // batched finds are covered in fetch_batch_integration_test.cc.
  options.FetchBatchSize = 1;
  options.After = FromStart();
  options.Filter = [&](const Op& op) {
    if (IntId(op) == 2) {
      // Armed only once the fetch of 1 is done, so the failures hit 2.
      EXPECT_EQ(first.wait_for(5s), std::future_status::ready);
      common::BsonDoc fault(BCON_NEW("testbedFault", BCON_UTF8("failCommand"), "command", BCON_UTF8("find"), "times",
                                     BCON_INT32(2), "code", BCON_INT32(8000), "errmsg", BCON_UTF8("fetch refused")));
      bson_error_t error;
      EXPECT_TRUE(mongoc_client_command_simple(fault_client, "admin", fault.get(), nullptr, nullptr, &error))
          << error.message;
    }
    return true;
  };
  StartTailer(std::move(options));
  std::vector<Op> ops = Receive(1);
  ASSERT_EQ(Ids(ops), std::vector<int>{1});
  first_delivered.set_value();
  for (Op& op : Receive(2)) ops.push_back(std::move(op));
  EXPECT_EQ(Ids(ops), (std::vector<int>{1, 2, 3}));
  for (const Op& op : ops) EXPECT_TRUE(op.Data) << IntId(op);
  std::vector<common::Status> errors = DrainErrors(300ms);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message(), "fetch refused");
  EXPECT_EQ(errors[0].code(), 8000);
  EXPECT_EQ(errors[1].message(),
            "Reading the documents of 1 operations failed again (attempt 2), next attempt in 200 ms: fetch refused");
  tailer_.reset();
  pool_->Push(fault_client);
}

// Destroying the tailer while a fetch waits for its next attempt ends at
// once; the operations not yet read are not delivered.
TEST_F(TailerTest, DestructionDoesNotWaitForAFetchRetry) {
  InsertId("shop", "orders", 1);
  InsertId("shop", "orders", 2);
  Options options = ShortOptions("5s");
  options.After = FromStart();
  options.RetryWait = Ms(60000);
  // Armed once the cursor is open, so every find from then on fails: the
  // fetches', not the cursor's.
  options.Filter = [this](const Op& op) {
    if (IntId(op) == 1) {
      common::BsonDoc fault(BCON_NEW("testbedFault", BCON_UTF8("failCommand"), "command", BCON_UTF8("find"), "times",
                                     BCON_INT32(1000000), "code", BCON_INT32(8000)));
      Fault(fault.get());
    }
    return true;
  };
  StartTailer(std::move(options));
  std::vector<common::Status> errors = DrainErrors(1000ms);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(Drain(200ms).empty()) << "nothing passes an operation whose document was not read";
  const auto began = std::chrono::steady_clock::now();
  tailer_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << "waited for the retry";
}

// Every connection dropped mid-stream: one error, then tailing carries on
// from where it stood, with nothing lost and nothing repeated.
TEST_F(TailerTest, DroppedConnectionsAreReportedOnceAndTailingCarriesOn) {
  PositionProbe probe;
  Options options = ShortOptions("3s");
  options.After = probe.Wrap(LastOpTimestamp);
  StartTailer(std::move(options));
  probe.Wait();
  for (int id = 1; id <= 20; ++id) InsertId("shop", "orders", id);
  std::vector<Op> ops = Receive(20);
  ASSERT_EQ(ops.size(), 20u);
  std::this_thread::sleep_for(200ms);  // the tailing task is inside its next wait

  common::BsonDoc fault(BCON_NEW("testbedFault", BCON_UTF8("closeConnections")));
  bson_error_t ignored;
  // The reply may be lost with the connection it travels on.
  mongoc_client_command_simple(writer_, "admin", fault.get(), nullptr, nullptr, &ignored);

  for (int id = 21; id <= 40; ++id) InsertId("shop", "orders", id);
  std::vector<Op> rest = Receive(20, 15s);
  for (Op& op : rest) ops.push_back(std::move(op));
  std::vector<int> expected;
  for (int id = 1; id <= 40; ++id) expected.push_back(id);
  EXPECT_EQ(Ids(ops), expected);
  EXPECT_TRUE(Drain(500ms).empty());
  EXPECT_EQ(DrainErrors(200ms).size(), 1u);
  EXPECT_FALSE(tailer_->TailingEnded());
}

TEST_F(TailerTest, LostPositionEndsTailingWithOneError) {
  PositionProbe probe;
  Options options = ShortOptions();
  options.After = probe.Wrap(LastOpTimestamp);
  StartTailer(std::move(options));
  probe.Wait();
  InsertId("shop", "orders", 1);
  ASSERT_EQ(Ids(Receive(1)), std::vector<int>{1});

  common::BsonDoc fault(BCON_NEW("testbedFault", BCON_UTF8("cappedPositionLost")));
  Fault(fault.get());
  std::vector<common::Status> errors = DrainErrors(1500ms);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code(), 136) << errors[0].message();
  EXPECT_NE(errors[0].message().find("tailing has stopped"), std::string::npos) << errors[0].message();
  EXPECT_TRUE(tailer_->TailingEnded());

  InsertId("shop", "orders", 2);
  EXPECT_TRUE(Drain(700ms).empty());
  tailer_->SeekTail(1);
  tailer_->SeekTail(2);
  tailer_->PauseTail();
}

}  // namespace
}  // namespace tailer
