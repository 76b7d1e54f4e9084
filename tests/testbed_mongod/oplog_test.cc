// local.oplog.rs: the entries each write leaves, tailing it with awaitData
// cursors, capping, and the periodic no-op.
#include <thread>

#include "tests/testbed_mongod/fixture.h"

namespace testbed_mongod_test {
namespace {

// Runs each test against a fresh server and looks at the oplog as a difference: EntriesOf marks
// the newest entry, runs a write and returns what came after the mark. Set-up writes therefore
// belong outside the lambda, or their entries are counted too.
class Oplog : public MongodTest {
 protected:
  // No periodic no-ops, so every entry is one a test wrote.
  void SetUp() override { StartServer({"--noop-interval-secs", "0"}); }

  // The oplog entries written by `write`.
  template <class F>
  std::vector<common::BsonDoc> EntriesOf(F write) {
    // The mark comes from an existing entry; on an empty oplog LastOplogTimestamp fails the test
    // and returns 0.
    uint64_t before = LastOplogTimestamp();
    // An ASSERT inside the lambda leaves only the lambda. The test goes on, so callers check the
    // number of entries before they index into them.
    write();
    return OplogAfter(before);
  }

  void Run(const std::string& db, const std::string& json) {
    bson_error_t error;
    // Passing an error struct keeps Command from reporting the failure itself, so the message
    // below can name the JSON that was refused.
    Command(db, Json(json), &error);
    ASSERT_EQ(error.code, 0u) << json << ": " << error.message;
  }
};

// Hides the parsing Json of the enclosing namespace from unqualified calls below this point, which
// is why the tests write testbed_mongod_test::Json to parse. Run calls the parser unqualified and
// works only because it stands above this declaration.
std::string Json(const common::BsonDoc& doc) { return doc.ToJson(); }

TEST_F(Oplog, InsertUpdateDeleteEntriesHaveTheSixOhForm) {
  auto coll = Collection("shop", "people");
  auto entries = EntriesOf([&] {
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), testbed_mongod_test::Json(R"({"_id": 1, "a": 1})").get(),
                                             nullptr, nullptr, nullptr));
  });
  // The collection did not exist, so the insert first logs its implicit creation and then the
  // document.
  ASSERT_EQ(entries.size(), 2u);
  const bson_t* create = entries[0].get();
  EXPECT_EQ(GetString(create, "op"), "c");
  EXPECT_EQ(GetString(create, "ns"), "shop.$cmd");
  EXPECT_EQ(GetString(create, "o.create"), "people");
  EXPECT_EQ(GetString(create, "o.idIndex.name"), "_id_");
  const bson_t* insert = entries[1].get();
  EXPECT_EQ(GetString(insert, "op"), "i");
  EXPECT_EQ(GetString(insert, "ns"), "shop.people");
  EXPECT_EQ(Json(GetDoc(insert, "o")), R"({ "_id" : 1, "a" : 1 })");
  EXPECT_EQ(GetInt(insert, "v"), 2);
  EXPECT_EQ(GetInt(insert, "t"), 1);
  EXPECT_TRUE(Has(insert, "wall"));
  EXPECT_GT(GetTimestamp(insert, "ts"), GetTimestamp(create, "ts"));
  bson_iter_t a, b;
  // Both entries must name the collection by the same UUID. The iterators are set only if both
  // fields are found, so this has to be an ASSERT before the values are read; 16 is the length of
  // a UUID in bytes.
  ASSERT_TRUE(bson_iter_init_find(&a, create, "ui") && bson_iter_init_find(&b, insert, "ui"));
  EXPECT_EQ(bson_iter_value(&a)->value.v_binary.subtype, BSON_SUBTYPE_UUID);
  EXPECT_EQ(memcmp(bson_iter_value(&a)->value.v_binary.data, bson_iter_value(&b)->value.v_binary.data, 16), 0);

  // Inserted outside EntriesOf, as the starting state for the cases below. Its list has two
  // elements, so the later push lands at index 2 and is logged as "u2".
  ASSERT_TRUE(mongoc_collection_insert_one(
      coll.get(), testbed_mongod_test::Json(R"({"_id": 2, "a": 1, "s": {"x": 1}, "l": [1, 2]})").get(), nullptr,
      nullptr, nullptr));
  // The cases run in order on the document with _id 2, and each builds on what the last one left.
  // The field a goes from 1 to 5, and $inc by 2 then logs the result 7, not the increment. The
  // field "new" must be set before it can be unset. Reordering or inserting a case changes the
  // diffs expected after it.
  struct Case {
    const char* update;
    const char* o;
  } cases[] = {
      {R"({"$set": {"a": 5}})", R"({ "$v" : 2, "diff" : { "u" : { "a" : 5 } } })"},
      {R"({"$set": {"new": true}})", R"({ "$v" : 2, "diff" : { "i" : { "new" : true } } })"},
      {R"({"$unset": {"new": ""}})", R"({ "$v" : 2, "diff" : { "d" : { "new" : false } } })"},
      {R"({"$inc": {"a": 2}})", R"({ "$v" : 2, "diff" : { "u" : { "a" : 7 } } })"},
      {R"({"$set": {"s.x": 2}})", R"({ "$v" : 2, "diff" : { "ss" : { "u" : { "x" : 2 } } } })"},
      {R"({"$push": {"l": 3}})", R"({ "$v" : 2, "diff" : { "sl" : { "a" : true, "u2" : 3 } } })"},
      {R"({"b": 1})", R"({ "_id" : 2, "b" : 1 })"},  // a replacement logs the new document
  };
  for (const auto& c : cases) {
    auto logged = EntriesOf([&] {
      bson_error_t error;
      common::BsonDoc update = testbed_mongod_test::Json(c.update);
      // A quote followed by a dollar sign marks an operator update: {"$set": ...} has one, {"b":
      // 1} has none. The two forms need different calls, because libmongoc rejects a plain
      // document in update_one and operators in replace_one.
      bool ok = std::string(c.update).find("\"$") == std::string::npos
                    ? mongoc_collection_replace_one(coll.get(), testbed_mongod_test::Json(R"({"_id": 2})").get(),
                                                    update.get(), nullptr, nullptr, &error)
                    : mongoc_collection_update_one(coll.get(), testbed_mongod_test::Json(R"({"_id": 2})").get(),
                                                   update.get(), nullptr, nullptr, &error);
      ASSERT_TRUE(ok) << error.message;
    });
    ASSERT_EQ(logged.size(), 1u) << c.update;
    EXPECT_EQ(GetString(logged[0].get(), "op"), "u");
    // For an update, o2 names the document by _id, while o holds the diff or the replacement.
    EXPECT_EQ(Json(GetDoc(logged[0].get(), "o2")), R"({ "_id" : 2 })");
    EXPECT_EQ(Json(GetDoc(logged[0].get(), "o")), c.o) << c.update;
  }
  // An update that changes nothing logs nothing.
  auto none = EntriesOf([&] {
    // The replacement in the last case left b at 1, so this $set matches the document without
    // altering it.
    mongoc_collection_update_one(coll.get(), testbed_mongod_test::Json(R"({"_id": 2})").get(),
                                 testbed_mongod_test::Json(R"({"$set": {"b": 1}})").get(), nullptr, nullptr, nullptr);
  });
  EXPECT_TRUE(none.empty());
  auto deleted = EntriesOf([&] {
    ASSERT_TRUE(mongoc_collection_delete_one(coll.get(), testbed_mongod_test::Json(R"({"_id": 2})").get(), nullptr,
                                             nullptr, nullptr));
  });
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(GetString(deleted[0].get(), "op"), "d");
  // A delete logs just the _id in o, so there is no need for the o2 that updates carry.
  EXPECT_EQ(Json(GetDoc(deleted[0].get(), "o")), R"({ "_id" : 2 })");
  EXPECT_FALSE(Has(deleted[0].get(), "o2"));
}

TEST_F(Oplog, DropAndDropDatabaseEntries) {
  Run("shop", R"({"insert": "a", "documents": [{"_id": 1}, {"_id": 2}]})");
  Run("shop", R"({"insert": "b", "documents": [{"_id": 1}]})");
  Run("shop", R"({"insert": "c", "documents": [{"_id": 1}]})");
  auto drop = EntriesOf([&] { Run("shop", R"({"drop": "a"})"); });
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(GetString(drop[0].get(), "ns"), "shop.$cmd");
  EXPECT_EQ(Json(GetDoc(drop[0].get(), "o")), R"({ "drop" : "a" })");
  // The count is taken from the two documents inserted into "a" above.
  EXPECT_EQ(GetInt(drop[0].get(), "o2.numRecords"), 2);
  EXPECT_TRUE(Has(drop[0].get(), "ui"));

  auto drop_db = EntriesOf([&] { Run("shop", R"({"dropDatabase": 1})"); });
  // Collection "a" is already gone, so the database drop logs one drop each for "b" and "c", then
  // the dropDatabase entry itself.
  ASSERT_EQ(drop_db.size(), 3u);
  EXPECT_EQ(GetString(drop_db[0].get(), "o.drop"), "b");
  EXPECT_EQ(GetString(drop_db[1].get(), "o.drop"), "c");
  EXPECT_EQ(Json(GetDoc(drop_db[2].get(), "o")), R"({ "dropDatabase" : 1 })");
  EXPECT_EQ(GetString(drop_db[2].get(), "ns"), "shop.$cmd");
}

TEST_F(Oplog, IndexBuildEntriesDependOnWhetherTheCollectionIsEmpty) {
  // Created explicitly, since creating it through an insert would leave a document in it and take
  // the other path.
  Run("shop", R"({"create": "empty"})");
  auto on_empty = EntriesOf([&] {
    Run("shop",
        R"({"createIndexes": "empty", "indexes": [{"key": {"at": 1}, "name": "at_1", "expireAfterSeconds": 30}]})");
  });
  // On an empty collection the build is a single entry with the index fields directly in o, such
  // as o.name.
  ASSERT_EQ(on_empty.size(), 1u);
  EXPECT_EQ(GetString(on_empty[0].get(), "o.createIndexes"), "empty");
  EXPECT_EQ(GetString(on_empty[0].get(), "o.name"), "at_1");
  EXPECT_EQ(GetInt(on_empty[0].get(), "o.expireAfterSeconds"), 30);

  Run("shop", R"({"insert": "full", "documents": [{"_id": 1}]})");
  auto on_full =
      EntriesOf([&] { Run("shop", R"({"createIndexes": "full", "indexes": [{"key": {"x": 1}, "name": "x_1"}]})"); });
  // With a document present the build is logged as a start and a commit, and the index
  // specifications sit in an array, hence o.indexes.0.name.
  ASSERT_EQ(on_full.size(), 2u);
  EXPECT_EQ(GetString(on_full[0].get(), "o.startIndexBuild"), "full");
  EXPECT_EQ(GetString(on_full[1].get(), "o.commitIndexBuild"), "full");
  EXPECT_EQ(GetString(on_full[1].get(), "o.indexes.0.name"), "x_1");
}

// Opens a cursor on entries later than the mark, with the same split of the timestamp as
// OplogAfter. max_await_ms limits how long the server holds one getMore when there is nothing new.
// Nothing is sent until the first next(), so the position is not established before that call.
common::MongoCursor TailOplog(mongoc_collection_t* oplog, uint64_t after, int max_await_ms) {
  common::BsonDoc filter;
  bson_t gt;
  bson_append_document_begin(filter.get(), "ts", 2, &gt);
  bson_append_timestamp(&gt, "$gt", 3, static_cast<uint32_t>(after >> 32), static_cast<uint32_t>(after));
  bson_append_document_end(filter.get(), &gt);
  common::BsonDoc opts = testbed_mongod_test::Json(
      R"({"tailable": true, "awaitData": true, "oplogReplay": true, "sort": {"$natural": 1}, "maxAwaitTimeMS": )" +
      std::to_string(max_await_ms) + "}");
  return common::MongoCursor(mongoc_collection_find_with_opts(oplog, filter.get(), opts.get(), nullptr));
}

using OplogFlags = MongodTest;

TEST_F(Oplog, TailableAwaitDataCursorWaitsDeliversAndStaysOpen) {
  // The reader blocks in next() while another thread inserts, and a mongoc_client_t must not be
  // used from two threads at once, so each side has its own client.
  mongoc_client_t* reader = Client();
  mongoc_client_t* writer = Client();
  common::MongoCollection oplog(mongoc_client_get_collection(reader, "local", "oplog.rs"));
  common::MongoCollection target(mongoc_client_get_collection(writer, "shop", "tail"));
  // Creates the collection ahead of the marks. Without it, the first entry a cursor delivers would
  // be the creation, not the insert.
  ASSERT_TRUE(mongoc_collection_insert_one(target.get(), testbed_mongod_test::Json(R"({"_id": 0})").get(), nullptr,
                                           nullptr, nullptr));
  common::MongoCursor cursor = TailOplog(oplog.get(), LastOplogTimestamp(), 150);
  const bson_t* doc;
  bson_error_t error;

  // Idle: the wait ends with an empty batch and the cursor stays open.
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
  EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
  EXPECT_NE(mongoc_cursor_get_id(cursor.get()), 0);
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
  EXPECT_NE(mongoc_cursor_get_id(cursor.get()), 0);

  // A write made while a getMore waits ends that wait with the entry. (The
  // first next() runs the find and then one getMore.)
  common::MongoCursor waiting = TailOplog(oplog.get(), LastOplogTimestamp(), 20000);
  // The delay gives the main thread time to enter its wait. The 20000 ms limit is far longer than
  // the delay, so the entry should end the wait, not the timeout.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    mongoc_collection_insert_one(target.get(), testbed_mongod_test::Json(R"({"_id": 1})").get(), nullptr, nullptr,
                                 nullptr);
  });
  bool got = mongoc_cursor_next(waiting.get(), &doc);
  // Joined before the ASSERT, because an early return would destroy a joinable std::thread and
  // terminate the process.
  later.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(GetString(doc, "op"), "i");
  EXPECT_EQ(GetInt(doc, "o._id"), 1);

  // The first cursor sees the same entry, and nothing twice.
  ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &doc));
  EXPECT_EQ(GetInt(doc, "o._id"), 1);
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
  EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
}

TEST_F(Oplog, TailableCursorsOnWrongCollections) {
  Run("shop", R"({"insert": "plain", "documents": [{"_id": 1}]})");
  Run("shop", R"({"create": "capped", "capped": true, "size": 4096})");
  Run("shop", R"({"insert": "capped", "documents": [{"_id": 1}]})");
  bson_error_t error;
  common::BsonDoc missing =
      Command("shop", testbed_mongod_test::Json(R"({"find": "nothing", "tailable": true, "awaitData": true})"));
  // Tailing a missing collection succeeds, but with cursor id 0: the server keeps nothing open to
  // wait on.
  EXPECT_EQ(GetInt(missing.get(), "cursor.id"), 0);
  // A collection that exists but is not capped is refused outright.
  Command("shop", testbed_mongod_test::Json(R"({"find": "plain", "tailable": true})"), &error);
  EXPECT_EQ(error.code, 2u);

  auto capped = Collection("shop", "capped");
  common::MongoCursor cursor(mongoc_collection_find_with_opts(
      capped.get(), common::BsonDoc().get(),
      testbed_mongod_test::Json(R"({"tailable": true, "awaitData": true, "maxAwaitTimeMS": 50})").get(), nullptr));
  const bson_t* doc;
  // Reads the one document first, so that the cursor is open on the server when the collection is
  // dropped. The next call then has to report an error, not a plain end of data.
  ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &doc));
  Run("shop", R"({"drop": "capped"})");
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
  ASSERT_TRUE(mongoc_cursor_error(cursor.get(), &error));
  EXPECT_EQ(error.code, 175u) << error.message;
}

TEST_F(OplogFlags, OverwrittenPositionIsCappedPositionLost) {
  // OplogFlags does not start a server in SetUp, so each of its tests starts one with its own
  // flags.
  StartServer({"--oplog-size-mb", "0.05"});
  common::MongoCollection oplog(mongoc_client_get_collection(Client(), "local", "oplog.rs"));
  auto target = Collection("shop", "big");
  ASSERT_TRUE(mongoc_collection_insert_one(target.get(), testbed_mongod_test::Json(R"({"_id": -1})").get(), nullptr,
                                           nullptr, nullptr));
  common::MongoCursor cursor = TailOplog(oplog.get(), LastOplogTimestamp(), 50);
  const bson_t* doc;
  // This call sends the find and leaves the cursor waiting at the end of the oplog. It has to come
  // before the inserts, which are meant to overwrite that position.
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
  std::string filler(1000, 'x');
  // A hundred entries of over 1000 bytes each need more than 100,000 bytes, about twice the 0.05
  // MB oplog, so the entry the cursor stood on is overwritten.
  for (int i = 0; i < 100; ++i) {
    common::BsonDoc d;
    BSON_APPEND_INT32(d.get(), "_id", i);
    BSON_APPEND_UTF8(d.get(), "pad", filler.c_str());
    ASSERT_TRUE(mongoc_collection_insert_one(target.get(), d.get(), nullptr, nullptr, nullptr));
  }
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
  bson_error_t error;
  ASSERT_TRUE(mongoc_cursor_error(cursor.get(), &error));
  EXPECT_EQ(error.code, 136u);
  EXPECT_NE(std::string(error.message).find("CollectionScan died due to failure to restore tailable cursor position"),
            std::string::npos)
      << error.message;
  // The oldest entries are gone; the newest are kep
  auto all = FindAll("local", "oplog.rs", common::BsonDoc());
  ASSERT_FALSE(all.empty());
  // Around 50 entries of this size fit in 0.05 MB, so 60 leaves some room while still proving that
  // old entries went.
  EXPECT_LT(all.size(), 60u);
  EXPECT_EQ(GetInt(all.back().get(), "o._id"), 99);
}

TEST_F(OplogFlags, IdleServerWritesPeriodicNoops) {
  StartServer({"--noop-interval-secs", "0.1"});
  uint64_t start = LastOplogTimestamp();
  std::vector<common::BsonDoc> entries;
  // Polls every 20 ms and stops at the first entry, so it normally ends soon after the 0.1 s
  // interval. The sleeps add up to at most 2 seconds before the test gives up.
  for (int i = 0; i < 100 && entries.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    entries = OplogAfter(start);
  }
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(GetString(entries[0].get(), "op"), "n");
  EXPECT_EQ(GetString(entries[0].get(), "ns"), "");
  EXPECT_EQ(Json(GetDoc(entries[0].get(), "o")), R"({ "msg" : "periodic noop" })");
}

}  // namespace
}  // namespace testbed_mongod_test
