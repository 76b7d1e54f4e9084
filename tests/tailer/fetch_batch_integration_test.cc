// Batched document fetches against testbed-mongod. Each test tails an oplog
// of its own making (tdb.oplog.t), so the operations, their _id kinds and the
// documents behind them are exactly what the test wrote, and reads the
// server's request log to see how many finds the documents took.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mongoc_handles.h"
#include "tailer/oplog.h"
#include "tests/tailer/tailer_fixture.h"

namespace tailer {
namespace {

using namespace std::chrono_literals;

std::string CanonicalJson(const bson_t* doc) {
  size_t len = 0;
  char* text = bson_as_canonical_extended_json(doc, &len);
  std::string out(text ? text : "", text ? len : 0);
  bson_free(text);
  return out;
}

// Everything a consumer can see of an Op, in one line.
std::string Describe(const Op& op) {
  std::string id = "absent";
  if (op.Id) {
    common::BsonDoc holder;
    bson_append_value(holder.get(), "id", 2, op.Id->get());
    id = CanonicalJson(holder.get());
  }
  return op.Operation + " " + op.Namespace + " " + id + " " + std::to_string(op.Timestamp) + " " +
         (op.Data ? CanonicalJson(op.Data->get()) : "no data");
}

std::vector<std::string> DescribeAll(const std::vector<Op>& ops) {
  std::vector<std::string> lines;
  for (const Op& op : ops) lines.push_back(Describe(op));
  return lines;
}

class FetchBatchTest : public TailerFixture {
 protected:
  FetchBatchTest() { server_args_.push_back("--verbose"); }

  void SetUp() override {
    TailerFixture::SetUp();
    common::BsonDoc create(
        BCON_NEW("create", BCON_UTF8("oplog.t"), "capped", BCON_BOOL(true), "size", BCON_INT64(1 << 20)));
    bson_error_t error;
    ASSERT_TRUE(mongoc_client_command_simple(writer_, "tdb", create.get(), nullptr, nullptr, &error)) << error.message;
  }

  // Appends one entry to the test's oplog; `o` and `o2` are documents or
  // null. Timestamps count up from (100, 1).
  void Entry(const char* op, const char* ns, const bson_t* o, const bson_t* o2 = nullptr) {
    common::BsonDoc entry(BCON_NEW("ts", BCON_TIMESTAMP(100, ++ordinal_), "op", BCON_UTF8(op), "ns", BCON_UTF8(ns)));
    if (o) BSON_APPEND_DOCUMENT(entry.get(), "o", o);
    if (o2) BSON_APPEND_DOCUMENT(entry.get(), "o2", o2);
    Insert("tdb", "oplog.t", entry.get());
  }

  // Tails the test's oplog from its start. The first operation's filter
  // call holds the server's next reply (the first find) back for a while,
  // so every later operation is queued by the time the fetch task looks
  // again: the batches are then as large as the batch size lets them be.
  void StartOnOwnOplog(int batch_size) {
    Options options = ShortOptions("5s");
    options.OpLogDatabaseName = "tdb";
    options.OpLogCollectionName = "oplog.t";
    options.After = [](mongoc_client_t*, const Options&) -> MongoTimestamp { return 0; };
    options.FetchBatchSize = batch_size;
    options.ChannelSize = 100;
    auto stalled = std::make_shared<bool>(false);
    options.Filter = [this, stalled](const Op&) {
      if (!*stalled) {
        *stalled = true;
        mongoc_client_t* client = pool_->Pop();
        common::BsonDoc fault(
            BCON_NEW("testbedFault", BCON_UTF8("stallReplies"), "ms", BCON_INT32(300), "times", BCON_INT32(1)));
        bson_error_t error;
        EXPECT_TRUE(mongoc_client_command_simple(client, "admin", fault.get(), nullptr, nullptr, &error))
            << error.message;
        pool_->Push(client);
      }
      return true;
    };
    log_offset_ = server_->process().Stderr().size();
    StartTailer(std::move(options));
  }

  // Finds on collection `coll` of database "shop" that the server logged
  // since the tailer started.
  int FindsOn(const std::string& coll) {
    // The log reaches this process a little after the replies.
    std::this_thread::sleep_for(100ms);
    const std::string log = server_->process().Stderr().substr(log_offset_);
    const std::string needle = " shop { \"find\" : \"" + coll + "\"";
    int count = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++count;
    return count;
  }

  uint32_t ordinal_ = 0;
  size_t log_offset_ = 0;
};

// The same oplog through one find per operation and through batches: the
// consumer sees the same operations, in the same order, with the same
// documents, while the batches take far fewer finds.
TEST_F(FetchBatchTest, BatchesDeliverTheSameStreamAsSingleFinds) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f0c8a1b2c3d4e5f60718293");
  common::BsonDoc docs[] = {
      common::BsonDoc(BCON_NEW("_id", BCON_INT32(1), "n", BCON_INT32(1))),
      // Stored as int64, asked for as int32: one value to MongoDB.
      common::BsonDoc(BCON_NEW("_id", BCON_INT64(2), "n", BCON_INT32(2))),
      common::BsonDoc(BCON_NEW("_id", "{", "k", BCON_INT32(1), "s", BCON_UTF8("y"), "}", "n", BCON_INT32(3))),
  };
  for (const common::BsonDoc& doc : docs) Insert("shop", "a", doc.get());
  common::BsonDoc b_docs[] = {
      common::BsonDoc(BCON_NEW("_id", BCON_UTF8("x"), "n", BCON_INT32(4))),
      common::BsonDoc(BCON_NEW("_id", BCON_BOOL(true), "n", BCON_INT32(5))),
      common::BsonDoc(BCON_NEW("_id", BCON_DATE_TIME(1600000000000), "n", BCON_INT32(6))),
  };
  for (const common::BsonDoc& doc : b_docs) Insert("shop", "b", doc.get());
  common::BsonDoc c_docs[] = {
      common::BsonDoc(BCON_NEW("_id", BCON_DOUBLE(3.5), "n", BCON_INT32(7))),
      common::BsonDoc(BCON_NEW("_id", BCON_OID(&oid), "n", BCON_INT32(8))),
      common::BsonDoc(BCON_NEW("_id", BCON_INT64(7), "n", BCON_INT32(9))),
  };
  for (const common::BsonDoc& doc : c_docs) Insert("shop", "c", doc.get());

  const auto id = [](auto... value) { return common::BsonDoc(BCON_NEW("_id", value...)); };
  common::BsonDoc set(BCON_NEW("$set", "{", "n", BCON_INT32(0), "}"));
  common::BsonDoc no_id(BCON_NEW("n", BCON_INT32(0)));
  common::BsonDoc drop(BCON_NEW("drop", BCON_UTF8("gone")));
  common::BsonDoc create(BCON_NEW("create", BCON_UTF8("new")));
  common::BsonDoc noop(BCON_NEW("msg", BCON_UTF8("periodic noop")));
  Entry("i", "shop.a", id(BCON_INT32(1)).get());                                      // 1
  Entry("i", "shop.b", id(BCON_UTF8("x")).get());                                     // 2
  Entry("u", "shop.a", set.get(), id(BCON_INT32(1)).get());                           // 3: equal _id
  Entry("i", "shop.a", id(BCON_INT32(2)).get());                                      // 4: int64 stored
  Entry("d", "shop.a", id(BCON_INT32(1)).get());                                      // 5: no fetch
  Entry("n", "", noop.get());                                                         // not delivered
  Entry("i", "shop.a", id(BCON_INT32(99)).get());                                     // 6: not found
  Entry("c", "shop.$cmd", drop.get());                                                // 7: a drop
  Entry("i", "shop.a", id("{", "k", BCON_INT32(1), "s", BCON_UTF8("y"), "}").get());  // 8
  Entry("i", "shop.c", id(BCON_DOUBLE(3.5)).get());                                   // 9
  Entry("i", "shop.a", no_id.get());                                                  // 10: no _id
  Entry("u", "shop.b", set.get(), id(BCON_UTF8("x")).get());                          // 11: equal _id
  Entry("i", "shop.b", id(BCON_BOOL(true)).get());                                    // 12
  Entry("c", "shop.$cmd", create.get());                                              // not delivered
  Entry("i", "shop.c", id(BCON_OID(&oid)).get());                                     // 13
  Entry("i", "shop.a", id(BCON_INT32(1)).get());                                      // 14: equal _id
  Entry("u", "shop.c", set.get(), id(BCON_INT64(7)).get());                           // 15
  Entry("i", "shop.b", id(BCON_DATE_TIME(1600000000000)).get());                      // 16
  constexpr size_t kDelivered = 16;

  StartOnOwnOplog(1);
  const std::vector<Op> single = Receive(kDelivered);
  ASSERT_EQ(single.size(), kDelivered);
  EXPECT_TRUE(Drain(200ms).empty());
  EXPECT_TRUE(DrainErrors(100ms).empty());
  EXPECT_EQ(FindsOn("a"), 6);
  EXPECT_EQ(FindsOn("b"), 4);
  EXPECT_EQ(FindsOn("c"), 3);
  // What one find per operation gives, which batches must repeat.
  const std::vector<std::string> expected = DescribeAll(single);
  for (size_t i : {0u, 1u, 2u, 3u, 6u, 7u, 8u, 10u, 11u, 12u, 13u, 14u, 15u})
    EXPECT_TRUE(single[i].Data) << expected[i];
  for (size_t i : {4u, 5u, 9u}) EXPECT_FALSE(single[i].Data) << expected[i];
  EXPECT_TRUE(single[6].IsDrop());
  tailer_.reset();

  StartOnOwnOplog(100);
  EXPECT_EQ(DescribeAll(Receive(kDelivered)), expected);
  EXPECT_TRUE(Drain(200ms).empty());
  EXPECT_TRUE(DrainErrors(100ms).empty());
  // The first batch may hold only the first operation; all the rest come
  // in the second, one find per namespace.
  EXPECT_LE(FindsOn("a"), 2);
  EXPECT_LE(FindsOn("b"), 2);
  EXPECT_LE(FindsOn("c"), 2);
}

// ObjectIds are matched to their operations by their bytes, wherever the
// server's answer stands: one document of the run is missing, so every
// answer after it is one place ahead of the operation asked there, and the
// answers may come in the order asked or in the _id index's (the reverse
// here). Every operation still gets the document of its own _id, and the
// missing one none.
TEST_F(FetchBatchTest, ObjectIdAnswersReachTheirOwnOperations) {
  constexpr int kDocuments = 6, kMissing = 2;
  std::vector<bson_oid_t> oids(kDocuments);
  for (int i = 0; i < kDocuments; ++i) {
    const std::string hex = "5f0c8a1b2c3d4e5f607182" + std::to_string(90 + i);
    bson_oid_init_from_string(&oids[i], hex.c_str());
    if (i == kMissing) continue;
    common::BsonDoc doc(BCON_NEW("_id", BCON_OID(&oids[i]), "n", BCON_INT32(i)));
    Insert("shop", "d", doc.get());
  }
  for (int i = kDocuments - 1; i >= 0; --i) {
    common::BsonDoc id(BCON_NEW("_id", BCON_OID(&oids[i])));
    Entry("i", "shop.d", id.get());
  }
  StartOnOwnOplog(100);
  const std::vector<Op> ops = Receive(kDocuments);
  ASSERT_EQ(ops.size(), static_cast<size_t>(kDocuments));
  for (int k = 0; k < kDocuments; ++k) {
    const int i = kDocuments - 1 - k;
    if (i == kMissing) {
      EXPECT_FALSE(ops[k].Data) << k;
      continue;
    }
    ASSERT_TRUE(ops[k].Data) << k;
    bson_iter_t n;
    ASSERT_TRUE(bson_iter_init_find(&n, ops[k].Data->get(), "n")) << k;
    EXPECT_EQ(bson_iter_int32(&n), i) << k;
  }
  EXPECT_LE(FindsOn("d"), 2);
}

// A find the server refuses for its namespace can never succeed: it drops
// the operations it was reading for and is reported once; operations of
// other namespaces in the same batch, and those that need no find, are
// delivered in order.
TEST_F(FetchBatchTest, InvalidNamespaceDropsOnlyItsOperations) {
  for (int n = 1; n <= 4; ++n) InsertId("shop", "a", n);
  const auto id = [](int n) { return common::BsonDoc(BCON_NEW("_id", BCON_INT32(n))); };
  // The server refuses any find on a collection named with "$".
  for (int n = 1; n <= 4; ++n) {
    Entry("i", "shop.a", id(n).get());
    Entry("i", "shop.bad$name", id(n).get());
  }
  Entry("d", "shop.bad$name", id(1).get());
  Entry("i", "shop.a", id(4).get());

  StartOnOwnOplog(100);
  std::vector<Op> ops = Receive(6);
  EXPECT_TRUE(Drain(300ms).empty());
  std::vector<std::string> got;
  for (const Op& op : ops) got.push_back(op.Operation + " " + op.Namespace + " " + std::to_string(IntId(op)));
  EXPECT_EQ(got, (std::vector<std::string>{"i shop.a 1", "i shop.a 2", "i shop.a 3", "i shop.a 4", "d shop.bad$name 1",
                                           "i shop.a 4"}));
  for (const Op& op : ops) EXPECT_EQ(op.Data.has_value(), op.IsInsert()) << Describe(op);

  std::vector<common::Status> errors = DrainErrors(200ms);
  const int failed_finds = FindsOn("bad$name");
  EXPECT_EQ(errors.size(), static_cast<size_t>(failed_finds));
  EXPECT_GE(failed_finds, 1);
  EXPECT_LE(failed_finds, 2) << "four operations, at most two batches";
  for (const common::Status& error : errors) {
    EXPECT_NE(error.message().find("Invalid namespace"), std::string::npos) << error.message();
    EXPECT_EQ(error.code(), 73);
  }
}

// With a batch size far above what is queued, a lone write on a quiet oplog
// still arrives at once, and later ones after it.
TEST_F(FetchBatchTest, LoneOperationIsNotHeldForABatch) {
  Options options = ShortOptions("10s");
  options.FetchBatchSize = 1000;
  std::promise<void> started;
  auto inner = LastOpTimestamp;
  options.After = [&](mongoc_client_t* client, const Options& o) {
    MongoTimestamp ts = inner(client, o);
    started.set_value();
    return ts;
  };
  StartTailer(std::move(options));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  for (int n = 1; n <= 3; ++n) {
    InsertId("shop", "a", n);
    std::vector<Op> ops = Receive(1, 2s);
    ASSERT_EQ(Ids(ops), std::vector<int>{n});
    EXPECT_TRUE(ops[0].Data);
  }
}

}  // namespace
}  // namespace tailer
